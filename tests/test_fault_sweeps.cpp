// Whole operations with every one of their allocations failing in turn
// (once, and from then on), and the writer with its stream failing at every
// byte. Whatever fails, the result says so and nothing stays allocated. The
// writer latches a failed write or allocation: every later add and close
// returns it and writes nothing, so what was written is the entries added
// before it, whole, without a central directory; without such a failure it
// is a sound archive of exactly the entries that were added.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "test_reader_util.h"
#include "test_util.h"
#include "varkel.h"

using rtest::EntryLog;
using vtest::Bytes;
namespace alloc = varkel_support;

namespace {

const char kPassword[] = "sweep pw";

// A writer whose byte count the tests can see.
class Writer : public varkel::VarkelZip {
public:
    using VarkelZip::VarkelZip;
    uint64_t written() const { return bytes_written; }
};

// ---- Allocation failures ----

// The k-th allocation from arming fails, once or from then on.
struct Arming {
    uint64_t k;
    bool sticky;
    std::string label() const { return "allocation " + std::to_string(k) + (sticky ? " and later" : " only"); }
};

// Arms a failure and tells, for each operation run under it, at which of the
// operation's own allocation attempts (1 for its first) the failure met it.
class FailureWatch {
public:
    explicit FailureWatch(const Arming &arming) : arming_(arming) {
        base_ = alloc::alloc_attempts();
        alloc::alloc_fail_at(arming.k, arming.sticky);
    }
    ~FailureWatch() { disarm(); }

    // Runs `op`; *failed_at is set when one of its allocations failed.
    int32_t run(const std::function<int32_t()> &op, std::optional<uint64_t> *failed_at) {
        uint64_t before = alloc::alloc_attempts();
        bool hit_before = hit();
        int32_t rc = op();
        failed_at->reset();
        if (!hit_before && hit()) *failed_at = base_ + arming_.k - before;
        else if (hit_before && armed_ && arming_.sticky && alloc::alloc_attempts() > before) *failed_at = 1;
        return rc;
    }
    // Whether the failure has come (also after disarm()).
    bool hit() const { return hit_ || (armed_ && alloc::alloc_failure_hit()); }
    // Lets every later allocation succeed.
    void disarm() {
        if (!armed_) return;
        hit_ = alloc::alloc_failure_hit();
        armed_ = false;
        alloc::alloc_fail_at(0);
    }

private:
    Arming arming_;
    uint64_t base_ = 0;
    bool armed_ = true;
    bool hit_ = false;
};

// Runs `sweep` for k = 1, 2, ... in both modes until a run meets no failure.
void sweep_allocations(const std::function<bool(const Arming &)> &sweep) {
    for (bool sticky : {false, true}) {
        for (uint64_t k = 1;; ++k) {
            Arming arming{k, sticky};
            SCOPED_TRACE(arming.label());
            bool failed = sweep(arming);
            EXPECT_EQ(alloc::alloc_live_blocks(), 0) << "live after " << arming.label();
            if (!failed || ::testing::Test::HasFailure() || k > 100000) break;
        }
    }
}

// The tests' source tree: two small files, one larger than the writer's
// buffer, and directories.
struct Tree {
    vtest::TempDir root;
    Bytes a = rtest::bytes_of("first file\n");
    Bytes big = vtest::pattern(70000, 9);
    Bytes secret = vtest::pattern(300, 10);
    Tree() {
        vtest::run("mkdir -p '" + root / "docs/sub" + "'");
        vtest::write_file(root / "docs/a.txt", a);
        vtest::write_file(root / "docs/sub/big.bin", big);
        vtest::write_file(root / "secret", secret);
    }
    std::string path(const std::string &name) const { return root / name; }
};

// One writer operation: what it does, whether it writes, its entry when it
// succeeds, and the result when its allocation number `n` fails.
struct WriterOp {
    std::string label;
    std::function<int32_t(Writer &)> run;
    bool writes;
    std::optional<EntryLog> entry;
    std::function<int32_t(uint64_t)> code_for = [](uint64_t) { return ZIP_ERR_NOMEM; };
};

// add_stream of the tree's file `name`, opened and closed around the call.
int32_t add_stream_of(Writer &z, const Tree &t, const char *name, const char *entry) {
    FILE *source = std::fopen(t.path(name).c_str(), "rb");
    if (source == nullptr) return ZIP_ERR_OPEN;
    int32_t rc = z.add_stream(source, entry, 1710510330, 0600);
    std::fclose(source);
    return rc;
}

std::vector<WriterOp> writer_ops(const Tree &t, bool with_big = true) {
    // add_dir with a name without "/" first makes the name with it, and
    // reports failing to as ZIP_ERR_FAILED.
    auto dir_code = [](uint64_t n) { return n == 1 ? ZIP_ERR_FAILED : ZIP_ERR_NOMEM; };
    std::vector<WriterOp> ops = {
        {"add a.txt", [&t](Writer &z) { return z.add_file(t.path("docs/a.txt").c_str(), "a.txt"); }, true,
         rtest::entry("a.txt", t.a)},
        {"add dir d", [&t](Writer &z) { return z.add_dir(t.path("docs").c_str(), "d"); }, true,
         rtest::entry("d/", Bytes()), dir_code},
        {"add big", [&t](Writer &z) { return z.add_file(t.path("docs/sub/big.bin").c_str(), "d/big.bin"); }, true,
         rtest::entry("d/big.bin", t.big)},
        {"set password", [](Writer &z) { return z.set_password(kPassword); }, false, std::nullopt},
        {"add secret", [&t](Writer &z) { return z.add_file(t.path("secret").c_str(), "d/secret"); }, true,
         rtest::entry("d/secret", t.secret)},
        {"add stream secret", [&t](Writer &z) { return add_stream_of(z, t, "secret", "d/s"); }, true,
         rtest::entry("d/s", t.secret)},
        {"add dir e/", [&t](Writer &z) { return z.add_dir(t.path("docs/sub").c_str(), "e/"); }, true,
         rtest::entry("e/", Bytes())},
        {"drop password", [](Writer &z) { return z.set_password(nullptr); }, false, std::nullopt},
        {"add \xc3\xbc.txt", [&t](Writer &z) { return z.add_file(t.path("docs/a.txt").c_str(), "\xc3\xbc.txt"); },
         true, rtest::entry("\xc3\xbc.txt", t.a)},
        {"switches on",
         [](Writer &z) {
             z.set_utf8_names(true);
             z.set_store_modes(true);
             return ZIP_OK;
         },
         false, std::nullopt},
        {"add stream \xe6\x97\xa5.txt", [&t](Writer &z) { return add_stream_of(z, t, "docs/a.txt", "\xe6\x97\xa5.txt"); },
         true, rtest::entry("\xe6\x97\xa5.txt", t.a)},
    };
    if (!with_big) ops.erase(ops.begin() + 2);
    return ops;
}

// Our reader and, where it is installed, unzip -t accept the archive, and
// it holds exactly `expected`. An archive without entries begins with the
// ZIP64 end record, which our reader refuses.
class ArchiveCheck {
public:
    void expect_sound(const Bytes &archive, const std::vector<EntryLog> &expected) const {
        rtest::Outcome got = rtest::read_archive(archive, rtest::kWhole, kPassword);
        if (expected.empty()) {
            EXPECT_EQ(got.data, ZIP_ERR_FORMAT);
            return;
        }
        EXPECT_EQ(got.data, ZIP_OK);
        EXPECT_EQ(got.close, ZIP_OK);
        EXPECT_EQ(got.entries, expected);
        if (!have_unzip_) return;
        vtest::write_file(path_, archive);
        std::string output;
        EXPECT_EQ(vtest::run(std::string("unzip -tqq -P '") + kPassword + "' '" + path_ + "' 2>&1", &output), 0)
            << output;
    }

    // What a writer stopped by a latched failure leaves: the entries before
    // it, whole, and nothing after them. Our reader, which stops at the first
    // central header, reads exactly those once a central header's signature
    // follows them.
    void expect_entries_then_end(const Bytes &written, const std::vector<EntryLog> &expected) const {
        Bytes ended = written;
        ended.insert(ended.end(), {0x50, 0x4b, 0x01, 0x02});
        rtest::Outcome got = rtest::read_archive(ended, rtest::kWhole, kPassword);
        EXPECT_EQ(got.data, ZIP_OK);
        EXPECT_EQ(got.close, ZIP_OK);
        EXPECT_EQ(got.entries, expected);
    }

private:
    vtest::TempDir dir_;
    std::string path_ = dir_ / "a.zip";
    bool have_unzip_ = vtest::have_command("unzip");
};

TEST(AllocationSweep, WritingAnArchive) {
    Tree tree;
    ArchiveCheck check;
    std::vector<WriterOp> ops = writer_ops(tree);
    sweep_allocations([&](const Arming &arming) {
        vtest::CaptureStream out;
        std::vector<EntryLog> expected;
        int32_t closed;
        bool latched = false;
        bool failed;
        {
            Writer zip(out.fp());
            FailureWatch watch(arming);
            std::optional<uint64_t> failed_at;
            int32_t latch = ZIP_OK;
            uint64_t latched_at = 0;
            for (const WriterOp &op : ops) {
                int32_t rc = watch.run([&] { return op.run(zip); }, &failed_at);
                int32_t want = latch != ZIP_OK && op.writes ? latch : failed_at ? op.code_for(*failed_at) : ZIP_OK;
                EXPECT_EQ(rc, want) << op.label;
                if (latch == ZIP_OK && rc == ZIP_ERR_NOMEM) {
                    latch = rc;
                    latched_at = out.accepted();
                }
                if (rc == ZIP_OK && op.entry) expected.push_back(*op.entry);
            }
            // After a lasting failure, close the archive with memory again.
            if (arming.sticky) watch.disarm();
            closed = watch.run([&] { return zip.close(); }, &failed_at);
            EXPECT_EQ(closed, latch != ZIP_OK ? latch : failed_at ? ZIP_ERR_NOMEM : ZIP_OK) << "close";
            latched = latch != ZIP_OK;
            if (latched) {
                EXPECT_EQ(out.accepted(), latched_at) << "written after the latched failure";
            }
            const uint64_t after_close = out.accepted();
            EXPECT_EQ(zip.close(), closed) << "second close";
            EXPECT_EQ(out.accepted(), after_close) << "second close";
            failed = watch.hit();
        }
        // A close that failed wrote no central directory, or part of one.
        if (closed == ZIP_OK) check.expect_sound(out.bytes(), expected);
        else if (latched) check.expect_entries_then_end(out.bytes(), expected);
        return failed;
    });
}

// The flat interface over the tree: docs/, docs/a.txt, docs/sub/,
// docs/sub/big.bin and top.txt. A directory whose node could not be made
// still has its entry, and nothing is added beneath it. The handle latches
// ZIP_ERR_NOMEM as the writer does, its own allocations' too.
TEST(AllocationSweep, FlatInterfaceOverATree) {
    Tree tree;
    ArchiveCheck check;
    // The allocations of zip_store_stream_add_dir at depth d: d for the
    // prefix, one for the entry name below it, one in the writer's add_dir
    // for the name with "/", three in the writer's add, then the node's name
    // and the node.
    auto writer_name_at = [](uint64_t depth) { return depth + (depth > 0 ? 1 : 0) + 1; };
    sweep_allocations([&](const Arming &arming) {
        vtest::CaptureStream out;
        std::vector<EntryLog> expected;
        FailureWatch watch(arming);
        std::optional<uint64_t> failed_at;
        zip_store_stream *handle = nullptr;
        watch.run([&] { return (handle = zip_store_stream_start(out.fp())) != nullptr ? ZIP_OK : ZIP_ERR_NOMEM; },
                  &failed_at);
        EXPECT_EQ(handle == nullptr, failed_at.has_value());
        if (handle == nullptr) return watch.hit();

        int32_t latch = ZIP_OK;
        auto note = [&](int32_t rc) {
            if (latch == ZIP_OK && rc == ZIP_ERR_NOMEM) latch = rc;
        };
        auto add_dir = [&](zip_store_stream_dir **node, zip_store_stream_dir *parent, uint64_t depth,
                           const char *name, const std::string &entry) {
            int32_t rc = watch.run(
                [&] { return zip_store_stream_add_dir(handle, node, parent, name, tree.path(entry).c_str()); },
                &failed_at);
            uint64_t writer_name = writer_name_at(depth);
            int32_t want = latch != ZIP_OK ? latch
                           : !failed_at    ? ZIP_OK
                           : *failed_at == writer_name ? ZIP_ERR_FAILED
                                                       : ZIP_ERR_NOMEM;
            EXPECT_EQ(rc, want) << entry;
            EXPECT_EQ(*node != nullptr, rc == ZIP_OK) << entry;
            if (rc == ZIP_OK || (latch == ZIP_OK && failed_at && *failed_at > writer_name + 3))
                expected.push_back(rtest::entry(entry + "/", Bytes()));
            note(rc);
        };
        auto add_file = [&](zip_store_stream_dir *parent, const char *name, const std::string &entry,
                            const Bytes &contents) {
            int32_t rc = watch.run(
                [&] { return zip_store_stream_add_file(handle, parent, name, tree.path(entry).c_str()); },
                &failed_at);
            EXPECT_EQ(rc, latch != ZIP_OK || failed_at ? ZIP_ERR_NOMEM : ZIP_OK) << entry;
            if (rc == ZIP_OK) expected.push_back(rtest::entry(entry, contents));
            note(rc);
        };

        zip_store_stream_dir *docs = nullptr, *sub = nullptr;
        add_dir(&docs, nullptr, 0, "docs", "docs");
        if (docs != nullptr) {
            add_file(docs, "a.txt", "docs/a.txt", tree.a);
            add_dir(&sub, docs, 1, "sub", "docs/sub");
        }
        if (sub != nullptr) add_file(sub, "big.bin", "docs/sub/big.bin", tree.big);
        add_file(nullptr, "secret", "secret", tree.secret);

        if (arming.sticky) watch.disarm();
        const uint64_t before_end = out.accepted();
        int32_t rc = watch.run([&] { return zip_store_stream_end(handle); }, &failed_at);
        EXPECT_EQ(rc, latch != ZIP_OK || failed_at ? ZIP_ERR_NOMEM : ZIP_OK) << "end";
        watch.disarm();
        if (rc == ZIP_OK) check.expect_sound(out.bytes(), expected);
        if (latch != ZIP_OK) {
            EXPECT_EQ(out.accepted(), before_end) << "end after the latched failure wrote";
            check.expect_entries_then_end(out.bytes(), expected);
        }
        return watch.hit();
    });
}

// A multi-entry archive read whole and one byte per call: after a failed
// allocation every call returns ZIP_ERR_NOMEM, the entries before it are
// reported as without the failure, and an entry it cut short ends with
// ZIP_ERR_TRUNCATED.
TEST(AllocationSweep, ReadingAnArchive) {
    Tree tree;
    vtest::CaptureStream out;
    {
        Writer zip(out.fp());
        ASSERT_EQ(zip.add_file(tree.path("docs/a.txt").c_str(), "a.txt"), ZIP_OK);
        ASSERT_EQ(zip.add_dir(tree.path("docs").c_str(), "d"), ZIP_OK);
        ASSERT_EQ(zip.set_password(kPassword), ZIP_OK);
        ASSERT_EQ(zip.add_file(tree.path("secret").c_str(), "d/\xc3\xa9t\xc3\xa9"), ZIP_OK);
        ASSERT_EQ(zip.set_password(nullptr), ZIP_OK);
        ASSERT_EQ(zip.add_file(tree.path("docs/a.txt").c_str(), "again.txt"), ZIP_OK);
        ASSERT_EQ(zip.close(), ZIP_OK);
    }
    const Bytes &archive = out.bytes();
    for (const rtest::Chunking &chunking : {rtest::kWhole, rtest::kOneByte}) {
        SCOPED_TRACE(chunking.label());
        const rtest::Outcome clean = rtest::read_archive(archive, chunking, kPassword);
        ASSERT_EQ(clean.data, ZIP_OK);
        ASSERT_EQ(clean.entries.size(), 4u);
        sweep_allocations([&](const Arming &arming) {
            rtest::Outcome got;
            bool failed;
            {
                rtest::Recorder reader;
                EXPECT_EQ(reader.set_password(kPassword), ZIP_OK);
                FailureWatch watch(arming);
                got.data = rtest::feed(reader, archive, chunking);
                got.close = reader.close();
                failed = watch.hit();
                EXPECT_EQ(reader.faults, std::vector<std::string>{});
                EXPECT_FALSE(reader.entry_open());
                got.entries = reader.entries;
            }
            if (!failed) {
                EXPECT_EQ(got, clean);
                return false;
            }
            EXPECT_EQ(got.data, ZIP_ERR_NOMEM);
            EXPECT_EQ(got.close, ZIP_ERR_NOMEM);
            EXPECT_LE(got.entries.size(), clean.entries.size());
            for (size_t i = 0; i < got.entries.size() && i < clean.entries.size(); ++i) {
                const EntryLog &e = got.entries[i], &want = clean.entries[i];
                if (e == want) continue;
                // Only the last entry may differ: cut short in its data.
                EXPECT_EQ(i + 1, got.entries.size()) << e;
                EXPECT_EQ(e.name, want.name);
                EXPECT_EQ(e.size, want.size);
                EXPECT_LT(e.data.size(), want.data.size());
                EXPECT_TRUE(std::equal(e.data.begin(), e.data.end(), want.data.begin()));
                EXPECT_EQ(e.status, ZIP_ERR_TRUNCATED);
            }
            return true;
        });
    }
}

// ---- Write failures ----

// The writer's operations against a stream that takes `limit` bytes and
// refuses the next: the first operation that writes past the limit fails
// with ZIP_ERR_WRITE, and every later one that writes returns it too and
// writes nothing, although the stream takes bytes again after the failure
// (`accept_again`). The writer's byte count always equals what the stream
// took.
void expect_writes_fail_at(uint64_t limit, FILE *fp, const std::function<uint64_t()> &accepted,
                           const std::function<void()> &accept_again, const std::vector<WriterOp> &ops,
                           bool *failed) {
    SCOPED_TRACE("stream full after " + std::to_string(limit) + " bytes");
    *failed = false;
    auto check = [&](const std::string &label, bool writes, int32_t rc) {
        int32_t want = writes && (*failed || rc != ZIP_OK) ? ZIP_ERR_WRITE : ZIP_OK;
        EXPECT_EQ(rc, want) << label;
        // The first failure comes with the write that fills the stream.
        if (!*failed && rc != ZIP_OK) {
            EXPECT_EQ(accepted(), limit) << label;
            accept_again();
        }
        *failed = *failed || rc != ZIP_OK;
        if (*failed) {
            EXPECT_EQ(accepted(), limit) << label << " wrote after the failure";
        }
    };
    {
        Writer zip(fp);
        for (const WriterOp &op : ops) {
            check(op.label, op.writes, op.run(zip));
            EXPECT_EQ(zip.written(), accepted()) << op.label;
        }
        check("close", true, zip.close());
        EXPECT_EQ(zip.written(), accepted()) << "close";
        // After close every add is refused, with the failure if there was
        // one, and a second close returns the first one's result; neither
        // writes.
        const uint64_t after_close = accepted();
        for (const WriterOp &op : ops) {
            int32_t rc = op.run(zip);
            if (op.writes) {
                EXPECT_EQ(rc, *failed ? ZIP_ERR_WRITE : ZIP_ERR_FAILED) << op.label << " after close";
            }
        }
        EXPECT_EQ(zip.close(), *failed ? ZIP_ERR_WRITE : ZIP_OK) << "second close";
        EXPECT_EQ(accepted(), after_close) << "after close";
    }
    EXPECT_EQ(alloc::alloc_live_blocks(), 0);
}

TEST(WriteFailureSweep, EveryByteOfASmallArchive) {
    Tree tree;
    std::vector<WriterOp> ops = writer_ops(tree, false);
    std::vector<EntryLog> all;
    for (const WriterOp &op : ops)
        if (op.entry) all.push_back(*op.entry);
    for (uint64_t limit = 0;; ++limit) {
        vtest::CaptureStream out(limit);
        bool failed;
        expect_writes_fail_at(limit, out.fp(), [&] { return out.accepted(); }, [&] { out.set_limit(UINT64_MAX); },
                              ops, &failed);
        if (::testing::Test::HasFailure()) break;
        if (!failed) {
            ArchiveCheck().expect_sound(out.bytes(), all);
            break;
        }
    }
}

// An unbuffered stream that counts and discards what it takes, takes
// `limit` bytes in all, and notes each write's offset and length.
class DiscardingLimitStream {
public:
    struct Write {
        uint64_t offset;
        size_t length;
    };
    explicit DiscardingLimitStream(uint64_t limit) : limit_(limit) {
        cookie_io_functions_t functions = {};
        functions.write = &DiscardingLimitStream::write;
        fp_ = fopencookie(this, "w", functions);
        setvbuf(fp_, nullptr, _IONBF, 0);
    }
    ~DiscardingLimitStream() { fclose(fp_); }
    FILE *fp() const { return fp_; }
    uint64_t accepted() const { return accepted_; }
    const std::vector<Write> &writes() const { return writes_; }
    void set_limit(uint64_t limit) { limit_ = limit; }

private:
    static ssize_t write(void *cookie, const char *, size_t size) {
        auto *self = static_cast<DiscardingLimitStream *>(cookie);
        self->writes_.push_back({self->accepted_, size});
        uint64_t take = std::min<uint64_t>(size, self->limit_ - self->accepted_);
        self->accepted_ += take;
        return ssize_t(take);
    }
    FILE *fp_;
    uint64_t limit_;
    uint64_t accepted_ = 0;
    std::vector<Write> writes_;
};

// An entry of 4 GiB (sparse on disk) among small ones needs a ZIP64 field,
// of both sizes, in each of its headers. Each run reads it once or twice, so
// the stream fails only at a few places: in its local ZIP64 field, in its
// first and last data chunk, in its central ZIP64 field, and in the end
// records.
TEST(WriteFailureSweep, Zip64EntryAtItsRecords) {
    Tree tree;
    const uint64_t kHuge = uint64_t(1) << 32;
    const size_t kZip64FieldLength = 4 + 2 * 8;  // written by one call, the only one of that length
    vtest::write_file(tree.path("huge"), Bytes());
    ASSERT_EQ(truncate(tree.path("huge").c_str(), off_t(kHuge)), 0);
    std::vector<WriterOp> ops = writer_ops(tree, false);
    WriterOp huge{"add huge", [&tree](Writer &z) { return z.add_file(tree.path("huge").c_str(), "huge.bin"); },
                  true, std::nullopt};
    ops.insert(ops.begin() + 1, huge);

    DiscardingLimitStream clean(UINT64_MAX);
    bool failed;
    expect_writes_fail_at(UINT64_MAX, clean.fp(), [&] { return clean.accepted(); }, [] {}, ops, &failed);
    ASSERT_FALSE(failed);
    std::vector<uint64_t> zip64_fields;
    for (const DiscardingLimitStream::Write &w : clean.writes())
        if (w.length == kZip64FieldLength) zip64_fields.push_back(w.offset);
    ASSERT_EQ(zip64_fields.size(), 2u);
    uint64_t data_start = zip64_fields[0] + kZip64FieldLength;
    const DiscardingLimitStream::Write &zip64_end_body = clean.writes().end()[-5];
    ASSERT_EQ(zip64_end_body.length, 52u);
    for (uint64_t limit : {zip64_fields[0] + 10, data_start + 100, data_start + kHuge - 1, zip64_fields[1] + 10,
                           zip64_end_body.offset + 10, clean.accepted() - 5}) {
        DiscardingLimitStream out(limit);
        expect_writes_fail_at(limit, out.fp(), [&] { return out.accepted(); }, [&] { out.set_limit(UINT64_MAX); },
                              ops, &failed);
        EXPECT_TRUE(failed);
        EXPECT_EQ(out.accepted(), limit);
    }
}

}  // namespace
