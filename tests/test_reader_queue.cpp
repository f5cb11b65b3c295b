// The reader's input queue: chunks are copied, taken all or nothing in
// arrival order, and each one is freed as soon as its last byte is taken.
// Queued chunks are counted as live allocator blocks.
#include <gtest/gtest.h>

#include <cstdint>

#include "alloc_hooks.h"
#include "test_reader_util.h"

using rtest::Bytes;

namespace {

class Queue : public rtest::Recorder {
public:
    using VarkelUnzip::consume_input_data;
    using VarkelUnzip::free_input_buffers;
    using VarkelUnzip::produce_input_data;
    int32_t put(const Bytes &b) { return produce_input_data(b.data(), uint32_t(b.size())); }
    // Takes `count` bytes; empty when the queue answered ZIP_MORE.
    Bytes take(uint32_t count) {
        Bytes out(count, 0xEE);
        int32_t rc = consume_input_data(out.data(), count);
        EXPECT_TRUE(rc == ZIP_OK || rc == ZIP_MORE) << rc;
        if (rc == ZIP_MORE) out.clear();
        return out;
    }
    bool single_chunk() const { return input_head != nullptr && input_head == input_tail; }
};

long live() { return varkel_support::alloc_live_blocks(); }

TEST(InputQueue, RecordTakenAcrossThreeSmallChunks) {
    Queue q;
    ASSERT_EQ(q.put({1, 2}), ZIP_OK);
    ASSERT_EQ(q.put({3, 4}), ZIP_OK);
    ASSERT_EQ(q.put({5, 6}), ZIP_OK);
    EXPECT_EQ(live(), 3);
    EXPECT_EQ(q.take(5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(live(), 1) << "the first two chunks are used up and freed";
    EXPECT_TRUE(q.single_chunk());
    EXPECT_EQ(q.take(2), Bytes{}) << "only one byte is left";
    EXPECT_EQ(live(), 1);
    EXPECT_EQ(q.take(1), Bytes{6}) << "the refused take consumed nothing";
    EXPECT_TRUE(q.queue_empty());
    EXPECT_EQ(live(), 0);
}

TEST(InputQueue, ExactFitEmptiesTheQueueAndTheNextChunkIsHeadAndTail) {
    Queue q;
    ASSERT_EQ(q.put({1, 2, 3}), ZIP_OK);
    ASSERT_EQ(q.put({4}), ZIP_OK);
    EXPECT_EQ(q.take(4), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(q.queue_empty());
    EXPECT_EQ(live(), 0);
    ASSERT_EQ(q.put({9, 8}), ZIP_OK);
    EXPECT_TRUE(q.single_chunk());
    EXPECT_EQ(q.take(2), (Bytes{9, 8}));
    EXPECT_TRUE(q.queue_empty());
}

TEST(InputQueue, TakingNothingAlwaysSucceeds) {
    Queue q;
    uint8_t unused = 0x55;
    EXPECT_EQ(q.consume_input_data(&unused, 0), ZIP_OK);
    EXPECT_EQ(unused, 0x55);
    EXPECT_EQ(q.take(1), Bytes{});
    q.free_input_buffers();
    EXPECT_TRUE(q.queue_empty());
}

TEST(InputQueue, LocalHeaderSizedRecordOverFourChunksComesOutInOrder) {
    Bytes record = vtest::pattern(26, 3);
    Queue q;
    size_t at = 0;
    for (size_t n : {5, 9, 1, 11}) {
        ASSERT_EQ(q.put(Bytes(record.begin() + long(at), record.begin() + long(at + n))), ZIP_OK);
        at += n;
        if (at < record.size()) {
            EXPECT_EQ(q.take(26), Bytes{}) << "after " << at << " bytes";
        }
    }
    EXPECT_EQ(q.take(26), record);
    EXPECT_EQ(live(), 0);
}

TEST(InputQueue, ChunkIsAPrivateCopy) {
    Bytes chunk = {1, 2, 3};
    Queue q;
    ASSERT_EQ(q.put(chunk), ZIP_OK);
    chunk.assign({7, 7, 7});
    EXPECT_EQ(q.take(3), (Bytes{1, 2, 3}));
}

TEST(InputQueue, FailedQueueingLeavesEarlierChunksIntact) {
    Queue q;
    ASSERT_EQ(q.put({1, 2, 3}), ZIP_OK);
    ASSERT_EQ(q.put({4, 5}), ZIP_OK);
    EXPECT_EQ(q.take(1), Bytes{1});
    varkel_support::alloc_fail_at(1);
    EXPECT_EQ(q.put({6, 7}), ZIP_ERR_NOMEM);
    EXPECT_TRUE(varkel_support::alloc_failure_hit());
    EXPECT_EQ(live(), 2);
    EXPECT_EQ(q.take(5), Bytes{}) << "the refused chunk must not be queued";
    EXPECT_EQ(q.take(4), (Bytes{2, 3, 4, 5}));
    EXPECT_TRUE(q.queue_empty());
}

TEST(InputQueue, DiscardingFreesEveryChunk) {
    Queue q;
    q.free_input_buffers();  // empty: nothing happens
    EXPECT_TRUE(q.queue_empty());
    ASSERT_EQ(q.put({1}), ZIP_OK);
    ASSERT_EQ(q.put({2, 3}), ZIP_OK);
    EXPECT_EQ(q.take(1), Bytes{1});
    q.free_input_buffers();
    EXPECT_TRUE(q.queue_empty());
    EXPECT_EQ(live(), 0);
    ASSERT_EQ(q.put({4}), ZIP_OK);  // the queue still works afterwards
    EXPECT_EQ(q.take(1), Bytes{4});
}

// A reader destroyed with queued bytes (inside the second entry's name) or
// in the middle of an entry's data frees its chunks and its name and calls
// nothing.
TEST(InputQueue, DestructionFreesChunksAndNameWithoutCallbacks) {
    Bytes first = rtest::LocalEntry("first", rtest::bytes_of("0123456789")).bytes();
    Bytes archive = rtest::cat({first, rtest::LocalEntry("second.txt").bytes()});
    struct Case {
        size_t cut;
        int callbacks;  // before the destructor
        long blocks;    // live before the destructor
    } cases[] = {
        {first.size() + 4 + 26 + 3, 1 + 10 + 1, 2},  // the chunk, and the first name's block kept
                                                      // for the next; the name waits to be whole
        {archive.size(), 1 + 10 + 1, 1},              // the second name
        {first.size() - 4, 1 + 6, 1},                 // the first name; the entry is open
    };
    for (const Case &c : cases) {
        int callbacks = 0;
        {
            rtest::Recorder reader;
            reader.hook = [&](rtest::Callback) { ++callbacks; };
            ASSERT_EQ(reader.data(archive.data(), uint32_t(c.cut)), ZIP_OK);
            EXPECT_EQ(callbacks, c.callbacks);
            EXPECT_EQ(live(), c.blocks);
            callbacks = 0;
        }
        EXPECT_EQ(callbacks, 0) << "cut at " << c.cut;
        EXPECT_EQ(live(), 0) << "cut at " << c.cut;
    }
}

// On a 32-bit target the block for a chunk of nearly 4 GiB cannot be sized;
// that is an allocation failure, found before the caller's bytes are read
// (the buffer here is far shorter than the length claims).
TEST(InputQueue, UnrepresentableBlockSizeIsOutOfMemory) {
    if (SIZE_MAX > UINT32_MAX) GTEST_SKIP() << "a 32-bit size_t is needed";
    Queue q;
    uint8_t tiny[4] = {};
    EXPECT_EQ(q.produce_input_data(tiny, UINT32_MAX), ZIP_ERR_NOMEM);
    EXPECT_TRUE(q.queue_empty());
    EXPECT_EQ(q.data(tiny, UINT32_MAX - 2), ZIP_ERR_NOMEM);
    EXPECT_EQ(q.latched(), ZIP_ERR_NOMEM);
}

}  // namespace
