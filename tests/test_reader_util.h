// Helpers of the reader tests: a reader that records its callbacks and checks
// their protocol, ways of feeding an archive, local records built from
// fields, and archives written by our writer.
#ifndef VARKEL_TEST_READER_UTIL_H
#define VARKEL_TEST_READER_UTIL_H

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"
#include "varkel.h"

namespace rtest {

using vtest::Bytes;

// What the callbacks saw of one entry. `status` is set once file_end came.
struct EntryLog {
    std::string name;
    uint64_t size = 0;
    Bytes data;
    std::optional<int32_t> status;
    bool operator==(const EntryLog &o) const {
        return name == o.name && size == o.size && data == o.data && status == o.status;
    }
};
std::ostream &operator<<(std::ostream &os, const EntryLog &e);

// An entry that ends with `status` after delivering all of `data`.
EntryLog entry(const std::string &name, const Bytes &data, std::optional<int32_t> status = ZIP_OK);
EntryLog entry(const std::string &name, const std::string &data, std::optional<int32_t> status = ZIP_OK);

enum class Callback { None, Begin, Data, End };

// How data reaches the callbacks: one byte per file_data call (the default),
// runs of bytes, or no file_data at all.
enum class Delivery { Bytes, Runs, NamesOnly };
const char *label(Delivery delivery);
constexpr Delivery kAllDeliveries[] = {Delivery::Bytes, Delivery::Runs, Delivery::NamesOnly};

// Records every callback and notes each breach of the callback protocol in
// `faults`: file_data outside an open entry, with a length other than 1 (in
// runs: 0, or beyond the announced size; names only: at all), file_begin
// while an entry is open, file_end without an open entry. A refusal can be
// set up for one callback of one entry (for data, the call that holds the
// byte); `hook` runs inside every callback.
class Recorder : public varkel::VarkelUnzip {
public:
    std::vector<EntryLog> entries;  // one per file_begin call, refused ones too
    std::vector<std::string> faults;

    struct Refusal {
        Callback at = Callback::None;
        size_t entry = 0;      // index of the entry
        uint64_t byte = 0;     // with Data: index of the refused byte
        int32_t answer = 0;
    } refusal;
    std::function<void(Callback)> hook;

    // Sets the reader's switch for `delivery`; call before the first data().
    void use(Delivery delivery);
    Delivery delivery() const { return delivery_; }
    uint32_t data_calls = 0;

    int32_t file_begin(const char *name, uint64_t size) override;
    int32_t file_data(const uint8_t *bytes, uint32_t length) override;
    int32_t file_end(int32_t status) override;

    static constexpr uint32_t kSkipAll = STATE_SKIPALL;
    uint32_t current_state() const { return state; }
    int32_t latched() const { return error; }
    bool queue_empty() const { return input_head == nullptr && input_tail == nullptr; }
    bool entry_open() const { return open_; }

private:
    int32_t answer_for(Callback at, uint64_t byte, uint64_t length) const;
    bool open_ = false;
    Delivery delivery_ = Delivery::Bytes;
};

// How an archive is cut into data() calls.
struct Chunking {
    enum Kind { Whole, Fixed, Random } kind;
    size_t size;    // Fixed: bytes per call
    uint32_t seed;  // Random: chunks of 1 to about 600 bytes, now and then larger
    std::string label() const;
};
constexpr Chunking kWhole{Chunking::Whole, 0, 0};
constexpr Chunking kOneByte{Chunking::Fixed, 1, 0};
const std::vector<Chunking> &all_chunkings();  // whole, one byte, 7 bytes, random

// The chunks' sizes, in order, for an archive of `length` bytes.
std::vector<size_t> chunk_sizes(const Chunking &chunking, size_t length);

// Feeds all of `bytes`; returns the first data() result that is not ZIP_OK
// (and expects every later call to return the same), else ZIP_OK.
int32_t feed(varkel::VarkelUnzip &reader, const Bytes &bytes, const Chunking &chunking);

// The whole story of reading one archive.
struct Outcome {
    std::vector<EntryLog> entries;
    int32_t data = ZIP_OK;   // see feed()
    int32_t close = ZIP_OK;  // result of close()
    bool operator==(const Outcome &o) const {
        return entries == o.entries && data == o.data && close == o.close;
    }
};
std::ostream &operator<<(std::ostream &os, const Outcome &o);

// The reader's other switches, all off by default.
struct Switches {
    bool skip_compressed = false;
    bool utf8_names = false;
    bool check_directory = false;
};

// Feeds an archive to `reader`, closes it and checks the protocol.
Outcome read_with(Recorder &reader, const Bytes &archive, const Chunking &chunking);
// Reads an archive in a fresh Recorder (with `password` when not null),
// closes it and checks the protocol.
Outcome read_archive(const Bytes &archive, const Chunking &chunking, const char *password = nullptr,
                     Delivery delivery = Delivery::Bytes, const Switches &switches = {});
// What names-only reading reports where the other modes tell `o`: the same
// entries without their data, a compressed entry stepped over ending as
// any other.
Outcome without_data(Outcome o);
// Reads the archive in every delivery mode and expects `expected` one byte
// at a time and in runs, and without_data(expected) names only.
void expect_in_every_delivery(const Bytes &archive, const Chunking &chunking, const char *password,
                              const Outcome &expected, const std::string &what, const Switches &switches = {});

// ---- Crafted records ----

// A local record built from its fields; what is not set is derived from the
// data (CRC-32 and both sizes) and the name.
class LocalEntry {
public:
    explicit LocalEntry(std::string name, Bytes data = {}) : name_(std::move(name)), data_(std::move(data)) {}
    LocalEntry &flags(uint16_t v) { flags_ = v; return *this; }
    LocalEntry &method(uint16_t v) { method_ = v; return *this; }
    LocalEntry &extra(Bytes v) { extra_ = std::move(v); return *this; }
    LocalEntry &crc(uint32_t v) { crc_ = v; return *this; }
    LocalEntry &sizes(uint32_t compressed, uint32_t uncompressed) {
        compressed_ = compressed;
        uncompressed_ = uncompressed;
        return *this;
    }
    LocalEntry &name_length(uint16_t v) { name_length_ = v; return *this; }
    LocalEntry &time(uint16_t v) { time_ = v; return *this; }
    // Signature, header, name, extra field and data.
    Bytes bytes() const;

private:
    std::string name_;
    Bytes data_;  // everything after the extra field (an encryption header too)
    uint16_t flags_ = 0;
    uint16_t method_ = 0;
    Bytes extra_;
    std::optional<uint32_t> crc_, compressed_, uncompressed_;
    std::optional<uint16_t> name_length_;
    uint16_t time_ = 0;
};

// A data descriptor: with or without its signature, with 4- or 8-byte sizes.
Bytes data_descriptor(uint32_t crc, uint64_t compressed, uint64_t uncompressed, bool with_signature = true,
                      bool wide = false);
// The 12-byte encryption header ending in `check` and the data encrypted
// after it, with the traditional cipher under `password`.
Bytes encrypt(const std::string &password, const Bytes &plain, uint8_t check);
// The last plain byte of `password`'s decryption of an encryption header.
uint8_t check_byte_under(const std::string &password, const Bytes &header);
// An entry whose size file_begin could not be told.
EntryLog unknown_size(const std::string &name, const Bytes &data, std::optional<int32_t> status = ZIP_OK);
// The signature of a central directory header and a few bytes of it: where
// the reader stops reading entries.
Bytes central_directory();
Bytes extra_field(uint16_t id, const Bytes &data);
Bytes unicode_path_field(const std::string &utf8_name, uint32_t name_crc, uint8_t version = 1);
Bytes zip64_field(const std::vector<uint64_t> &values);
Bytes cat(const std::vector<Bytes> &parts);
Bytes bytes_of(const std::string &s);
uint32_t crc_of(const std::string &s);

// ---- Archives of our writer ----

struct SourceFile {
    std::string name;  // UTF-8 entry name; a directory's ends with "/"
    Bytes contents;
    bool is_dir() const { return !name.empty() && name.back() == '/'; }
};
// Adds one file, written to `path`, to the writer; add_file by default.
using AddFile = std::function<int32_t(varkel::VarkelZip &, const std::string &path, const SourceFile &)>;
// Writes the files to a temporary directory and adds them in order, after
// `prepare` has set the writer up (its encryption, say).
Bytes write_archive(const std::vector<SourceFile> &files, const char *password = nullptr,
                    const std::function<void(varkel::VarkelZip &)> &prepare = {}, const AddFile &add = {});
// The entries a reader should report for them, each ended with ZIP_OK.
std::vector<EntryLog> expected_entries(const std::vector<SourceFile> &files);

// Offsets in the first local record of an archive (after its signature).
constexpr size_t kLocal = 4;

}  // namespace rtest

#endif
