// Writers and readers at once, one object per thread: objects share nothing,
// so every thread must get exactly what it would get alone. Run under
// ThreadSanitizer too, where any data race in the library is a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_reader_util.h"
#include "test_util.h"
#include "varkel.h"

using rtest::EntryLog;
using vtest::Bytes;

namespace {

const char kPassword[] = "thread pw";
constexpr int kThreads = 8;
constexpr int kRounds = 3;

// Source files on disk, shared read-only by every writer, under the names
// the writers give them. The large file needs two passes through the
// writer's buffer.
struct Sources {
    vtest::TempDir dir;
    const std::vector<rtest::SourceFile> files = {{"small.txt", rtest::bytes_of("small file\n")},
                                                  {"d/", {}},
                                                  {"d/large.bin", vtest::pattern(70000, 3)},
                                                  {"d/secret.bin", vtest::pattern(3000, 4)}};
    Sources() {
        for (const rtest::SourceFile &f : files)
            if (!f.is_dir()) vtest::write_file(path(f.name), f.contents);
    }
    // Where a file's contents are: its name without the directory.
    std::string path(const std::string &name) const { return dir / name.substr(name.rfind('/') + 1); }
    std::vector<EntryLog> expected() const { return rtest::expected_entries(files); }
};

// Everything a thread found wrong, for the main thread to report.
using Problems = std::vector<std::string>;

void expect(Problems &problems, bool ok, const std::string &what) {
    if (!ok) problems.push_back(what);
}

// Writes the sources with a writer of this thread's own, the last entry
// encrypted.
Bytes write_with_writer(const Sources &src, Problems &problems) {
    vtest::CaptureStream out;
    varkel::VarkelZip zip(out.fp());
    expect(problems, zip.add_file(src.path("small.txt").c_str(), "small.txt") == ZIP_OK, "add small");
    expect(problems, zip.add_dir(src.dir.path().c_str(), "d") == ZIP_OK, "add dir");
    expect(problems, zip.add_file(src.path("d/large.bin").c_str(), "d/large.bin") == ZIP_OK, "add large");
    expect(problems, zip.set_password(kPassword) == ZIP_OK, "set password");
    expect(problems, zip.add_file(src.path("d/secret.bin").c_str(), "d/secret.bin") == ZIP_OK, "add secret");
    expect(problems, zip.close() == ZIP_OK, "close");
    return out.bytes();
}

// The same through the flat interface, which encrypts nothing.
Bytes write_with_flat_interface(const Sources &src, Problems &problems) {
    vtest::CaptureStream out;
    zip_store_stream *handle = zip_store_stream_start(out.fp());
    if (handle == nullptr) {
        problems.push_back("zip_store_stream_start");
        return {};
    }
    zip_store_stream_dir *d = nullptr;
    expect(problems, zip_store_stream_add_file(handle, nullptr, "small.txt", src.path("small.txt").c_str()) == ZIP_OK,
           "flat add small");
    expect(problems, zip_store_stream_add_dir(handle, &d, nullptr, "d", src.dir.path().c_str()) == ZIP_OK,
           "flat add dir");
    expect(problems, zip_store_stream_add_file(handle, d, "large.bin", src.path("d/large.bin").c_str()) == ZIP_OK,
           "flat add large");
    expect(problems, zip_store_stream_add_file(handle, d, "secret.bin", src.path("d/secret.bin").c_str()) == ZIP_OK,
           "flat add secret");
    expect(problems, zip_store_stream_end(handle) == ZIP_OK, "flat end");
    return out.bytes();
}

void expect_read_back(const Bytes &archive, const rtest::Chunking &chunking, const Sources &src,
                      Problems &problems) {
    rtest::Outcome got = rtest::read_archive(archive, chunking, kPassword);
    expect(problems, got.data == ZIP_OK && got.close == ZIP_OK, "read results (" + chunking.label() + ")");
    expect(problems, got.entries == src.expected(), "entries read back (" + chunking.label() + ")");
}

TEST(Threads, WritersAndReadersAtOnceEachGetTheirOwnResults) {
    Sources src;
    Problems setup;
    const Bytes shared_archive = write_with_writer(src, setup);
    ASSERT_EQ(setup, Problems{});
    const std::vector<rtest::Chunking> &chunkings = rtest::all_chunkings();

    std::vector<Problems> problems(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Start together, so that the objects really work side by side.
            waiting.fetch_sub(1);
            while (waiting.load() != 0) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                const rtest::Chunking &chunking = chunkings[size_t(t + round) % chunkings.size()];
                if (t % 2 == 1) {
                    expect_read_back(shared_archive, chunking, src, problems[t]);
                    continue;
                }
                Bytes own = t % 4 == 0 ? write_with_writer(src, problems[t]) : write_with_flat_interface(src, problems[t]);
                expect_read_back(own, chunking, src, problems[t]);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], Problems{}) << "thread " << t;
}

}  // namespace
