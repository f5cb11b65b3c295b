#include "test_util.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support.h"

namespace vtest {

namespace {
FILE *open_cookie(void *cookie, cookie_write_function_t *write) {
    cookie_io_functions_t functions = {};
    functions.write = write;
    FILE *fp = fopencookie(cookie, "w", functions);
    if (fp == nullptr) throw std::runtime_error("fopencookie failed");
    setvbuf(fp, nullptr, _IONBF, 0);
    return fp;
}
}  // namespace

CaptureStream::CaptureStream(uint64_t limit) : fp_(open_cookie(this, &CaptureStream::write)), limit_(limit) {}
CaptureStream::~CaptureStream() { fclose(fp_); }

ssize_t CaptureStream::write(void *cookie, const char *buf, size_t size) {
    CaptureStream *self = static_cast<CaptureStream *>(cookie);
    ++self->write_calls_;
    uint64_t room = self->limit_ - self->accepted_;
    size_t take = size < room ? size : size_t(room);
    if (take == 0) return 0;  // glibc then reports the short write; -1 can be lost
    self->bytes_.insert(self->bytes_.end(), buf, buf + take);
    self->accepted_ += take;
    return ssize_t(take);
}

DiscardingStream::DiscardingStream() : fp_(open_cookie(this, &DiscardingStream::write)) {}
DiscardingStream::~DiscardingStream() { fclose(fp_); }

ssize_t DiscardingStream::write(void *cookie, const char *buf, size_t size) {
    DiscardingStream *self = static_cast<DiscardingStream *>(cookie);
    uint64_t begin = self->count_, end = begin + size;
    for (Window &w : self->windows_) {
        uint64_t from = std::max(begin, w.begin + w.bytes.size()), to = std::min(end, w.end);
        if (from < to) w.bytes.insert(w.bytes.end(), buf + (from - begin), buf + (to - begin));
    }
    self->count_ = end;
    return ssize_t(size);
}

Bytes DiscardingStream::at(uint64_t offset, size_t length) const {
    for (const Window &w : windows_)
        if (offset >= w.begin && offset + length <= w.begin + w.bytes.size())
            return Bytes(w.bytes.begin() + (offset - w.begin), w.bytes.begin() + (offset - w.begin + length));
    throw std::out_of_range("bytes not kept");
}

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/varkel-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() { run("rm -rf '" + path_ + "'"); }

void write_file(const std::string &path, const Bytes &contents) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path);
    if (!contents.empty()) fwrite(contents.data(), 1, contents.size(), f);
    fclose(f);
}

void write_file(const std::string &path, const std::string &contents) {
    write_file(path, Bytes(contents.begin(), contents.end()));
}

void write_sparse_file(const std::string &path, uint64_t size, uint8_t first, uint8_t last) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path);
    bool written = fputc(first, f) != EOF && fseeko(f, off_t(size - 1), SEEK_SET) == 0 && fputc(last, f) != EOF;
    if (fclose(f) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot open " + path);
    Bytes out;
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + got);
    fclose(f);
    return out;
}

void set_mtime(const std::string &path, int64_t seconds) {
    struct timeval times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    if (utimes(path.c_str(), times) != 0) throw std::runtime_error("utimes failed on " + path);
}

Bytes pattern(size_t length, uint32_t seed) {
    Bytes out(length);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = uint8_t(x);
    }
    return out;
}

int run(const std::string &command, std::string *output) {
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0)
        if (output != nullptr) output->append(buf, got);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_command(const std::string &name) {
    return run("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

uint32_t crc32_of(const void *bytes, size_t length) {
    uint32_t crc;
    CRC32_Init(&crc);
    CRC32_UpdateBytes(&crc, bytes, length);
    CRC32_Final(&crc);
    return crc;
}

uint32_t crc32_of(const Bytes &bytes) { return crc32_of(bytes.data(), bytes.size()); }

namespace {
ssize_t write_to_reader(void *cookie, const char *buf, size_t size) {
    ReaderStream *self = static_cast<ReaderStream *>(cookie);
    for (size_t i = 0; i < size && self->head.size() < 128; ++i) self->head.push_back(uint8_t(buf[i]));
    int32_t rc = self->reader.data(buf, uint32_t(size));
    if (rc != ZIP_OK && self->result == ZIP_OK) self->result = rc;
    return ssize_t(size);
}
}  // namespace

ReaderStream::ReaderStream(varkel::VarkelUnzip &r) : reader(r) {
    cookie_io_functions_t functions = {};
    functions.write = &write_to_reader;
    fp = fopencookie(this, "w", functions);
    setvbuf(fp, nullptr, _IONBF, 0);
}
ReaderStream::~ReaderStream() { fclose(fp); }

}  // namespace vtest
