// Helpers shared by the tests: streams that fail or count, temporary
// directories, files, and little-endian field access.
#ifndef VARKEL_TEST_UTIL_H
#define VARKEL_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "varkel.h"

namespace vtest {

using Bytes = std::vector<uint8_t>;

// An unbuffered stream that keeps what is written to it in memory. When a
// limit is set, it accepts that many bytes in all and refuses the rest, so a
// write that crosses the limit is short at exactly that byte.
class CaptureStream {
public:
    explicit CaptureStream(uint64_t limit = UINT64_MAX);
    ~CaptureStream();
    CaptureStream(const CaptureStream &) = delete;
    CaptureStream &operator=(const CaptureStream &) = delete;
    FILE *fp() const { return fp_; }
    const Bytes &bytes() const { return bytes_; }
    uint64_t accepted() const { return accepted_; }
    int write_calls() const { return write_calls_; }
    // Moves the limit, e.g. past a short write so that later writes succeed.
    void set_limit(uint64_t limit) { limit_ = limit; }

private:
    static ssize_t write(void *cookie, const char *buf, size_t size);
    FILE *fp_;
    Bytes bytes_;
    uint64_t limit_;
    uint64_t accepted_ = 0;
    int write_calls_ = 0;
};

// An unbuffered stream that counts the bytes written and keeps only those in
// the given windows [begin, end), for archives too large to hold.
class DiscardingStream {
public:
    DiscardingStream();
    ~DiscardingStream();
    DiscardingStream(const DiscardingStream &) = delete;
    DiscardingStream &operator=(const DiscardingStream &) = delete;
    FILE *fp() const { return fp_; }
    // Keeps the bytes at stream offsets [begin, end); call before writing.
    void keep(uint64_t begin, uint64_t end) { windows_.push_back({begin, end, {}}); }
    // The kept bytes at [offset, offset + length); they must lie in one window.
    Bytes at(uint64_t offset, size_t length) const;
    uint64_t count() const { return count_; }

private:
    struct Window {
        uint64_t begin, end;
        Bytes bytes;
    };
    static ssize_t write(void *cookie, const char *buf, size_t size);
    FILE *fp_;
    uint64_t count_ = 0;
    std::vector<Window> windows_;
};

// A fresh directory under the system's temporary directory, removed with all
// its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string &path, const Bytes &contents);
void write_file(const std::string &path, const std::string &contents);
Bytes read_file(const std::string &path);
// A sparse file of `size` bytes (at least 2): `first` at its start, `last` at
// its end, zeros between, which take no room on disk.
void write_sparse_file(const std::string &path, uint64_t size, uint8_t first, uint8_t last);
// Sets a file's modification time (seconds since the epoch).
void set_mtime(const std::string &path, int64_t seconds);
// Bytes of a repeatable pseudo-random pattern.
Bytes pattern(size_t length, uint32_t seed = 1);
// Runs a shell command, returns its exit status and, if wanted, its output.
int run(const std::string &command, std::string *output = nullptr);
bool have_command(const std::string &name);

inline uint16_t le16(const Bytes &b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
inline uint32_t le32(const Bytes &b, size_t at) {
    return uint32_t(le16(b, at)) | uint32_t(le16(b, at + 2)) << 16;
}
inline uint64_t le64(const Bytes &b, size_t at) {
    return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32;
}
uint32_t crc32_of(const void *bytes, size_t length);
uint32_t crc32_of(const Bytes &bytes);

// A stream whose every write goes to a reader's data(), for feeding it
// straight from a writer; the first bytes written are kept for the records'
// checks, and the first failure of data() is kept in `result`.
struct ReaderStream {
    explicit ReaderStream(varkel::VarkelUnzip &r);
    ~ReaderStream();
    ReaderStream(const ReaderStream &) = delete;
    ReaderStream &operator=(const ReaderStream &) = delete;
    varkel::VarkelUnzip &reader;
    FILE *fp;
    std::vector<uint8_t> head;  // the first 128 bytes
    int32_t result = ZIP_OK;
};

}  // namespace vtest

#endif
