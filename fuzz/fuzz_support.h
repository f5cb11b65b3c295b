// Shared parts of the fuzz harnesses: a check that aborts (libFuzzer and the
// replay main both report an abort as a finding), a cursor over the input,
// the ways of cutting an archive into data() calls, and a reader that holds
// every callback to the reader's contract.
#ifndef VARKEL_FUZZ_SUPPORT_H
#define VARKEL_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "varkel.h"

#define FUZZ_CHECK(condition)                                                                 \
    do {                                                                                      \
        if (!(condition)) vfuzz::check_failed(__FILE__, __LINE__, #condition);                \
    } while (0)

namespace vfuzz {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void check_failed(const char *file, int line, const char *condition);

// Takes bytes from the front of the input; past its end every byte is 0.
class Cursor {
public:
    Cursor(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    // Up to `count` bytes, fewer where the input ends.
    Bytes take(size_t count);
    Bytes rest() { return take(size_ - at_); }
    size_t left() const { return size_ - at_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// How an archive is cut into data() calls, chosen by one input byte: whole,
// one-byte runs, fixed sizes, or sizes drawn from a small generator.
struct Chunking {
    uint8_t selector = 0;
    static Chunking from_byte(uint8_t b) { return Chunking{b}; }
    std::vector<size_t> sizes(size_t length) const;
    bool whole() const;
};

// What the callbacks saw of one entry.
struct EntryLog {
    std::string name;
    uint64_t size = 0;
    Bytes data;
    bool begin_accepted = false;
    bool ended = false;
    int32_t status = 0;
    bool operator==(const EntryLog &o) const {
        return name == o.name && size == o.size && data == o.data && begin_accepted == o.begin_accepted &&
               ended == o.ended && status == o.status;
    }
};

// A refusal: the callback `at` refuses on its `occurrence`-th call (counted
// from 0 over the whole archive) with `answer`.
struct Refusal {
    enum Callback : uint8_t { None, Begin, Data, End } at = None;
    uint32_t occurrence = 0;
    int32_t answer = 0;
    // Chosen by two input bytes: callback and answer, then occurrence.
    static Refusal from_bytes(uint8_t how, uint8_t occurrence);
};

// The reader's result for a callback's answer.
int32_t stop_code(int32_t answer);

// How the reader is set up: how data reaches file_data (one byte per call,
// runs, or not at all), whether the central directory is checked, and
// whether names come in UTF-8 (set_utf8_names). Compressed entries are
// stepped over in every mode (set_skip_compressed), as names-only reading
// always steps over them, so that all modes can tell the same story.
struct ReadMode {
    enum Delivery : uint8_t { Bytes, Runs, NamesOnly } delivery = Bytes;
    bool check_directory = false;
    bool utf8_names = false;
};

// A reader that checks every callback against the contract as it comes and
// aborts on the first breach.
class CheckedReader : public varkel::VarkelUnzip {
public:
    explicit CheckedReader(Refusal refusal = Refusal(), ReadMode mode = ReadMode());

    int32_t file_begin(const char *name, uint64_t size) override;
    int32_t file_data(const uint8_t *bytes, uint32_t length) override;
    int32_t file_end(int32_t status) override;

    // close() is running: the one place where file_end(ZIP_ERR_TRUNCATED) may come.
    void set_closing(bool closing) { closing_ = closing; }
    // The stop code of the refusal that has happened, or 0.
    int32_t stopped_with() const { return stop_; }
    bool entry_open() const { return open_; }
    const std::vector<EntryLog> &entries() const { return entries_; }

private:
    bool refuses(Refusal::Callback at, uint32_t *count);

    Refusal refusal_;
    ReadMode mode_;
    std::vector<EntryLog> entries_;
    uint32_t begins_ = 0, bytes_ = 0, ends_ = 0;
    bool open_ = false;
    bool compressed_ = false;  // the open entry is compressed, only stepped over
    bool closing_ = false;
    // Nothing more may come: a refusal, or an entry ended other than well.
    bool silent_ = false;
    // file_data refused: exactly one file_end with the stop code is due.
    bool end_due_ = false;
    int32_t stop_ = 0;
};

// Everything one reading produced.
struct ReadOutcome {
    std::vector<EntryLog> entries;
    int32_t first_failure = ZIP_OK;  // the first data() result other than ZIP_OK
    int32_t close = ZIP_OK;
};

// Reads `archive` in the given chunking with a fresh CheckedReader, checking
// the results of data() and close(), the latching of failures, and the
// reader's memory between calls. The allocator must be tracking, with no
// live block of the library.
ReadOutcome read_checked(const Bytes &archive, const Chunking &chunking, const char *password,
                         const Refusal &refusal, ReadMode mode = ReadMode());

// The same archive read without refusals in other modes must tell the
// same story: runs as bytes; names only as bytes without the data, up to
// what only delivery can find (a CRC-32 mismatch, a password refused at an
// entry whose data names-only reading steps over); the directory check as
// without it, up to what the directory adds.
void check_same_story(const ReadOutcome &bytes, const ReadOutcome &other, ReadMode other_mode);

// A directory for the harness's files, made once per process and removed at
// exit (in /dev/shm where it exists, to keep the disk out of it).
const std::string &scratch_dir();

}  // namespace vfuzz

#endif
