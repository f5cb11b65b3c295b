// The flat interface: entry names built from directory nodes, the failures of
// adding a directory, and what every function leaves behind when an
// allocation fails.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "test_util.h"
#include "varkel.h"

using vtest::Bytes;

// The writer comes from the non-throwing new, not from the support
// allocator; this replacement lets a test make it fail.
namespace {
bool g_fail_nothrow_new = false;
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    if (g_fail_nothrow_new) return nullptr;
    try {
        return ::operator new(size);  // pairs with the ordinary delete
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Entry names in archive order, from the local headers (all names here are
// ASCII, so the header's name is the entry's name).
std::vector<std::string> entry_names(const Bytes &archive) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at + 30 <= archive.size() && vtest::le32(archive, at) == 0x04034b50) {
        size_t name_length = vtest::le16(archive, at + 26);
        size_t extra_length = vtest::le16(archive, at + 28);
        names.emplace_back(archive.begin() + long(at + 30), archive.begin() + long(at + 30 + name_length));
        at += 30 + name_length + extra_length + vtest::le32(archive, at + 18);
    }
    return names;
}

// A directory and a file to add, in a fresh temporary directory.
class StoreStream : public testing::Test {
protected:
    void SetUp() override {
        dir = tmp / "d";
        file = tmp / "f.txt";
        ASSERT_EQ(vtest::run("mkdir '" + dir + "'"), 0);
        vtest::write_file(file, "contents\n");
    }
    vtest::TempDir tmp;
    std::string dir, file;
};

TEST_F(StoreStream, StartAndEndAloneWriteTheEmptyArchive) {
    vtest::CaptureStream out;
    zip_store_stream *handle = zip_store_stream_start(out.fp());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(out.accepted(), 0u);
    EXPECT_EQ(zip_store_stream_end(handle), ZIP_OK);
    ASSERT_EQ(out.bytes().size(), 98u);
    EXPECT_EQ(vtest::le32(out.bytes(), 0), 0x06064b50u);
    EXPECT_EQ(vtest::le32(out.bytes(), 76), 0x06054b50u);
}

// One step of a naming case: a directory or a file, below the node made by
// an earlier step (or at the top), with a name (null: none).
struct Step {
    bool is_dir;
    int parent;  // index of an earlier directory step, -1 for none
    const char *name;
};

struct NamingCase {
    const char *label;
    std::vector<Step> steps;
    std::vector<std::string> expected;  // "@file" stands for the file's path
};

TEST_F(StoreStream, EntryNamesFollowTheNodes) {
    const NamingCase cases[] = {
        {"file below a directory", {{true, -1, "docs"}, {false, 0, "a.txt"}}, {"docs/", "docs/a.txt"}},
        {"chain of directories",
         {{true, -1, "a"}, {true, 0, "b"}, {true, 1, "c"}, {false, 2, "f"}},
         {"a/", "a/b/", "a/b/c/", "a/b/c/f"}},
        {"siblings share the parent's prefix",
         {{true, -1, "a"}, {true, 0, "b"}, {true, 0, "c"}, {false, 2, "f"}},
         {"a/", "a/b/", "a/c/", "a/c/f"}},
        {"name ending in a slash",
         {{true, -1, "x/"}, {false, 0, "f"}, {true, 0, "y"}},
         {"x/", "x//f", "x//y/"}},
        {"parent and null name", {{true, -1, "docs"}, {false, 0, nullptr}}, {"docs/", "@file"}},
        {"neither parent nor name", {{false, -1, nullptr}}, {"@file"}},
    };
    for (const NamingCase &c : cases) {
        SCOPED_TRACE(c.label);
        vtest::CaptureStream out;
        zip_store_stream *handle = zip_store_stream_start(out.fp());
        ASSERT_NE(handle, nullptr);
        std::vector<zip_store_stream_dir *> nodes;
        for (const Step &s : c.steps) {
            zip_store_stream_dir *parent = s.parent < 0 ? nullptr : nodes.at(size_t(s.parent));
            zip_store_stream_dir *node = nullptr;
            int32_t rc = s.is_dir ? zip_store_stream_add_dir(handle, &node, parent, s.name, dir.c_str())
                                  : zip_store_stream_add_file(handle, parent, s.name, file.c_str());
            EXPECT_EQ(rc, ZIP_OK);
            if (s.is_dir) {
                EXPECT_NE(node, nullptr);
            }
            nodes.push_back(node);
        }
        EXPECT_EQ(zip_store_stream_end(handle), ZIP_OK);
        std::vector<std::string> expected = c.expected;
        for (std::string &name : expected)
            if (name == "@file") name = file;
        EXPECT_EQ(entry_names(out.bytes()), expected);
    }
}

// A stream's entry is named below its parent like a file's; it needs a name.
TEST_F(StoreStream, AddStreamNamedBelowTheNode) {
    vtest::CaptureStream out;
    zip_store_stream *handle = zip_store_stream_start(out.fp());
    ASSERT_NE(handle, nullptr);
    zip_store_stream_dir *docs = nullptr;
    ASSERT_EQ(zip_store_stream_add_dir(handle, &docs, nullptr, "docs", dir.c_str()), ZIP_OK);
    char text[] = "from a stream";
    FILE *source = fmemopen(text, sizeof text - 1, "rb");
    ASSERT_NE(source, nullptr);
    const uint64_t before = out.accepted();
    EXPECT_EQ(zip_store_stream_add_stream(handle, docs, nullptr, source, 0, 0644), ZIP_ERR_FAILED);
    EXPECT_EQ(out.accepted(), before);
    EXPECT_EQ(zip_store_stream_add_stream(handle, docs, "s.txt", source, 1710510330, 0644), ZIP_OK);
    ASSERT_EQ(fseek(source, 0, SEEK_SET), 0);
    EXPECT_EQ(zip_store_stream_add_stream(handle, nullptr, "top", source, 1710510330, 0644), ZIP_OK);
    EXPECT_EQ(fclose(source), 0);
    EXPECT_EQ(zip_store_stream_end(handle), ZIP_OK);
    EXPECT_EQ(entry_names(out.bytes()), (std::vector<std::string>{"docs/", "docs/s.txt", "top"}));
}

TEST_F(StoreStream, AddDirRefusesWhatIsNotADirectory) {
    const struct {
        std::string path;
        int32_t rc;
    } cases[] = {{tmp / "missing", ZIP_ERR_OPEN}, {file, ZIP_ERR_OPEN}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        vtest::CaptureStream out;
        zip_store_stream *handle = zip_store_stream_start(out.fp());
        ASSERT_NE(handle, nullptr);
        zip_store_stream_dir *node = reinterpret_cast<zip_store_stream_dir *>(&node);
        EXPECT_EQ(zip_store_stream_add_dir(handle, &node, nullptr, "x", c.path.c_str()), c.rc);
        EXPECT_EQ(node, nullptr);
        EXPECT_EQ(out.accepted(), 0u);
        EXPECT_EQ(zip_store_stream_end(handle), ZIP_OK);
        EXPECT_EQ(out.bytes().size(), 98u);  // the failed directory left no entry
    }
}

// The stream refuses every byte of the central directory: end reports it and
// still frees the writer, the entries, the nodes and the handle.
TEST_F(StoreStream, EndAfterAFailedCloseFreesEverything) {
    uint64_t after_adds = 0;
    for (bool limited : {false, true}) {
        vtest::CaptureStream out(limited ? after_adds : UINT64_MAX);
        zip_store_stream *handle = zip_store_stream_start(out.fp());
        ASSERT_NE(handle, nullptr);
        zip_store_stream_dir *node = nullptr;
        ASSERT_EQ(zip_store_stream_add_dir(handle, &node, nullptr, "docs", dir.c_str()), ZIP_OK);
        ASSERT_EQ(zip_store_stream_add_file(handle, node, "a.txt", file.c_str()), ZIP_OK);
        after_adds = out.accepted();
        EXPECT_GT(varkel_support::alloc_live_blocks(), 0);
        EXPECT_EQ(zip_store_stream_end(handle), limited ? ZIP_ERR_WRITE : ZIP_OK);
        EXPECT_EQ(varkel_support::alloc_live_blocks(), 0);
    }
}

TEST_F(StoreStream, StartFailsCleanlyWithoutMemory) {
    vtest::CaptureStream out;
    varkel_support::alloc_fail_at(1);
    EXPECT_EQ(zip_store_stream_start(out.fp()), nullptr);
    EXPECT_TRUE(varkel_support::alloc_failure_hit());
    varkel_support::alloc_fail_at(0);

    g_fail_nothrow_new = true;
    zip_store_stream *handle = zip_store_stream_start(out.fp());
    g_fail_nothrow_new = false;
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(varkel_support::alloc_live_blocks(), 0);  // the handle went back
    EXPECT_EQ(out.accepted(), 0u);
}

// One add under test, on a handle that already holds the nodes a/ and a/b/.
struct AddCase {
    const char *label;
    bool is_dir;
    const char *name;
    std::string entry;  // its name in the archive ("@file": the file's path)
    bool stream = false;  // add_stream rather than add_file
};

// Fails the 1st, 2nd, ... allocation of one add until it runs clean. Each
// failure gives ZIP_ERR_NOMEM (ZIP_ERR_FAILED where the writer cannot build a
// directory's name) and frees all it allocated. ZIP_ERR_NOMEM is latched:
// the next add and end return it and write nothing, and the stream holds the
// entries before, whole (where only the node of a directory failed, its
// entry too). After ZIP_ERR_FAILED the handle goes on to a sound archive.
TEST_F(StoreStream, AllocationFailureAtEachAllocationOfAnAdd) {
    const AddCase cases[] = {
        {"directory below a/b/", true, "c", "a/b/c/"},
        {"file below a/b/", false, "f", "a/b/f"},
        {"file below a/b/ without a name", false, nullptr, "@file"},
        {"stream below a/b/", false, "s", "a/b/s", true},
    };
    for (const AddCase &c : cases) {
        bool clean_run = false;
        for (uint64_t k = 1; !clean_run; ++k) {
            SCOPED_TRACE(std::string(c.label) + ", allocation " + std::to_string(k));
            ASSERT_LT(k, 50u) << "never ran clean";
            vtest::CaptureStream out;
            zip_store_stream *handle = zip_store_stream_start(out.fp());
            ASSERT_NE(handle, nullptr);
            zip_store_stream_dir *a = nullptr, *b = nullptr, *node = nullptr;
            ASSERT_EQ(zip_store_stream_add_dir(handle, &a, nullptr, "a", dir.c_str()), ZIP_OK);
            ASSERT_EQ(zip_store_stream_add_dir(handle, &b, a, "b", dir.c_str()), ZIP_OK);
            long live_before = varkel_support::alloc_live_blocks();
            uint64_t accepted_before = out.accepted();

            FILE *source = std::fopen(file.c_str(), "rb");
            ASSERT_NE(source, nullptr);
            varkel_support::alloc_fail_at(k);
            int32_t rc = c.is_dir   ? zip_store_stream_add_dir(handle, &node, b, c.name, dir.c_str())
                         : c.stream ? zip_store_stream_add_stream(handle, b, c.name, source, 0, 0644)
                                    : zip_store_stream_add_file(handle, b, c.name, file.c_str());
            clean_run = !varkel_support::alloc_failure_hit();
            varkel_support::alloc_fail_at(0);
            std::fclose(source);
            bool written = out.accepted() > accepted_before;

            if (clean_run) {
                EXPECT_EQ(rc, ZIP_OK);
            } else {
                EXPECT_TRUE(rc == ZIP_ERR_NOMEM || rc == ZIP_ERR_FAILED) << rc;
                EXPECT_EQ(node, nullptr);
                EXPECT_TRUE(!written || c.is_dir);
                // A written entry is held by the writer until end: its record
                // and its name.
                EXPECT_EQ(varkel_support::alloc_live_blocks(), live_before + (written ? 2 : 0));
            }
            const bool latched = rc == ZIP_ERR_NOMEM;
            const uint64_t accepted_after = out.accepted();
            EXPECT_EQ(zip_store_stream_add_file(handle, nullptr, "last", file.c_str()), latched ? rc : ZIP_OK);
            EXPECT_EQ(zip_store_stream_end(handle), latched ? rc : ZIP_OK);
            EXPECT_EQ(varkel_support::alloc_live_blocks(), 0);
            if (latched) {
                EXPECT_EQ(out.accepted(), accepted_after);
            }
            std::vector<std::string> expected = {"a/", "a/b/"};
            if (written) expected.push_back(c.entry == "@file" ? file : c.entry);
            if (!latched) expected.push_back("last");
            EXPECT_EQ(entry_names(out.bytes()), expected);
        }
    }
}

// Freeing a handle makes no allocation, so end cannot fail for memory; the
// writer's close can, and end passes that on after freeing everything.
TEST_F(StoreStream, AllocationFailureInsideEnd) {
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        ASSERT_LT(k, 20u);
        vtest::CaptureStream out;
        zip_store_stream *handle = zip_store_stream_start(out.fp());
        ASSERT_NE(handle, nullptr);
        zip_store_stream_dir *node = nullptr;
        ASSERT_EQ(zip_store_stream_add_dir(handle, &node, nullptr, "docs", dir.c_str()), ZIP_OK);
        ASSERT_EQ(zip_store_stream_add_file(handle, node, "a.txt", file.c_str()), ZIP_OK);
        varkel_support::alloc_fail_at(k);
        int32_t rc = zip_store_stream_end(handle);
        bool hit = varkel_support::alloc_failure_hit();
        varkel_support::alloc_fail_at(0);
        EXPECT_EQ(varkel_support::alloc_live_blocks(), 0);
        if (!hit) {
            EXPECT_EQ(rc, ZIP_OK);
            return;
        }
        EXPECT_EQ(rc, ZIP_ERR_NOMEM);
    }
}

}  // namespace
