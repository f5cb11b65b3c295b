// Helpers of the writer tests: a writer that shows its state, a key stream
// that decrypts what it wrote, and parsers of the records it writes.
#ifndef VARKEL_TEST_WRITER_UTIL_H
#define VARKEL_TEST_WRITER_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "test_util.h"
#include "varkel.h"

namespace wtest {

using vtest::Bytes;

// The writer with its protected state in reach.
class Writer : public varkel::VarkelZip {
public:
    using VarkelZip::VarkelZip;
    uint64_t written() const { return bytes_written; }
    // Makes the writer believe that many bytes already precede what it
    // writes next, so offsets beyond 4 GiB need no 4 GiB of output.
    void pretend_written(uint64_t count) { bytes_written = count; }
    bool has_files() const { return files != nullptr; }
    const char *held() const { return password; }
};

// A traditional-encryption key stream started from a password.
class KeyStream : public varkel::Varkel {
public:
    explicit KeyStream(const char *pw);
    Bytes decrypt(const uint8_t *bytes, size_t length);
    Bytes decrypt(const Bytes &bytes) { return decrypt(bytes.data(), bytes.size()); }
};

// One local or central header with its name and extra fields, as written.
struct Header {
    size_t at = 0;   // position of the signature in the parsed bytes
    size_t end = 0;  // first byte after the extra field
    bool central = false;
    uint16_t made_by = 0, needed = 0, flags = 0, method = 0, time = 0, date = 0;
    uint32_t crc = 0, csize = 0, usize = 0;
    uint16_t name_length = 0, extra_length = 0;
    uint16_t comment_length = 0, disk = 0, internal_attr = 0;  // central only
    uint32_t external_attr = 0, offset = 0;                    // central only
    Bytes name;
    std::vector<uint16_t> extra_ids;  // in their order
    // Unicode Path field
    uint16_t unicode_size = 0;
    uint8_t unicode_version = 0;
    uint32_t unicode_crc = 0;
    std::string unicode_name;
    // ZIP64 field: its data size and values
    uint16_t zip64_size = 0;
    std::vector<uint64_t> zip64;
    // Extended timestamp field: its data (flags, then times), empty without one
    Bytes timestamp;

    // The 64-bit values the header stands for, taken from the ZIP64 field
    // where a 32-bit field holds the marker.
    uint64_t full_usize() const;
    uint64_t full_csize() const;
    uint64_t full_offset() const;
};

// Parses the header whose signature stands at `at`; throws on a wrong
// signature, a malformed extra field or bytes that run out.
Header parse_local(const Bytes &bytes, size_t at);
Header parse_central(const Bytes &bytes, size_t at);

// The three end records at the end of `bytes`.
struct EndRecords {
    size_t at = 0;  // position of the ZIP64 end record in the parsed bytes
    uint64_t zip64_record_size = 0;
    uint16_t zip64_made_by = 0, zip64_needed = 0;
    uint64_t zip64_entries_disk = 0, zip64_entries = 0, zip64_dir_size = 0, zip64_dir_offset = 0;
    uint64_t locator_offset = 0;
    uint32_t locator_disks = 0;
    uint16_t entries_disk = 0, entries = 0, comment_length = 0;
    uint32_t dir_size = 0, dir_offset = 0;
};
EndRecords parse_end(const Bytes &bytes);

// A whole archive as written to a stream that started at archive offset
// `base`: the local records walked by their announced sizes, then the
// central directory and the end records.
struct Archive {
    std::vector<Header> locals;
    std::vector<Bytes> data;  // what follows each local header's extra field
    std::vector<Header> centrals;
    EndRecords end;
};
Archive parse_archive(const Bytes &bytes, uint64_t base = 0);

std::string str(const Bytes &bytes);
Bytes bytes_of(const std::string &text);

// Sets TZ for one test and puts the old value back.
class ScopedTz {
public:
    explicit ScopedTz(const char *tz) {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (had_) ::setenv("TZ", old_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_;
    std::string old_;
};

// Open file descriptors of this process.
int open_fd_count();

}  // namespace wtest

#endif
