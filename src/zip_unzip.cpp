// The streaming reader: a queue of private copies of the caller's chunks, and
// a state machine that takes whole records from it and reports each entry
// through file_begin / file_data / file_end.
//
// States (each waits for what its comment says; "->" gives where it goes):
//
//   STATE_START              nothing read yet                  -> FILE_SIGNATURE
//   STATE_FILE_SIGNATURE     i: 4-byte signature of a record   -> FILE_LOCAL_HEADER
//                               (local header), or SKIPALL (central header or
//                               end record: the entries are over)
//   STATE_FILE_LOCAL_HEADER  i: 26 bytes after the signature   -> FILENAME
//   STATE_FILENAME           i: the name field                 -> EXTRA_FIELD, or
//                                                                 FILE_CONTENT without one
//   STATE_EXTRA_FIELD        i: the whole extra field at once  -> FILE_CONTENT
//   STATE_FILE_CONTENT       nothing: header done, entry about -> FILE_CRYPT_HEADER when
//                               to begin                          encrypted, else begin
//   STATE_FILE_CRYPT_HEADER  i: 12-byte encryption header      -> begin the entry
//   STATE_FILE_DATA          i: data bytes; entry open         -> FILE_SIGNATURE after
//                                                                 the last byte
//   STATE_SKIPALL            nothing: entries over or failed;  -> remain here; nothing
//                               input is discarded                resets a reader
//
//   Beginning an entry calls file_begin, then goes to FILE_DATA, or ends the
//   entry at once when it has no data (-> FILE_SIGNATURE).
//
// "i:" states take their record from the queue all or nothing: ZIP_MORE means
// none of it was taken and the same state runs again with more input. Any
// failure, or a callback's refusal, latches in `error` and leads to SKIPALL.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support.h"
#include "varkel.h"
#include "zip_format.h"

namespace varkel {

using namespace zipfmt;

// One queued chunk: the record, then its bytes, in one heap block.
struct InputBuffer {
    InputBuffer *next;
    uint32_t length;
    uint32_t consumed;
    uint8_t bytes[];
};

namespace {

constexpr size_t kInputHeaderSize = offsetof(InputBuffer, bytes);
constexpr uint16_t kMaxNameLength = 255;

// The size of the block for a chunk of `length` bytes, or 0 when it cannot
// be represented (a size_t of 32 bits and a length near 2^32).
size_t input_block_size(uint32_t length) {
    uint64_t size = uint64_t(kInputHeaderSize) + length;
    return size <= SIZE_MAX ? size_t(size) : 0;
}

// A callback's answer as the reader's result: 0 goes on, a negative value is
// passed on, a positive one becomes ZIP_ERR_FAILED (never ZIP_MORE).
int32_t stop_code(int32_t answer) { return answer > 0 ? ZIP_ERR_FAILED : answer; }

}  // namespace

// Helpers that need the reader's fields: the local header's fields, the
// callbacks with the re-entry guard, and the walk of the extra field.
struct UnzipInternals {
    static uint16_t header16(const VarkelUnzip &r, size_t at) { return get16(r.local_header + at); }
    static uint32_t header32(const VarkelUnzip &r, size_t at) { return get32(r.local_header + at); }
    static bool encrypted(const VarkelUnzip &r) { return (header16(r, local::kFlags) & kFlagEncrypted) != 0; }

    // Unlinks and frees the head chunk once all its bytes are taken.
    static void free_head_if_used(VarkelUnzip &r) {
        InputBuffer *chunk = r.input_head;
        if (chunk->consumed != chunk->length) return;
        r.input_head = chunk->next;
        if (r.input_head == nullptr) r.input_tail = nullptr;
        VK_FREE(chunk);
    }

    // Marks the reader as inside a callback for as long as it lives, so that
    // data() and close() called from there are refused.
    struct CallbackScope {
        explicit CallbackScope(VarkelUnzip &r) : reader(r) { reader.in_callback = true; }
        ~CallbackScope() { reader.in_callback = false; }
        VarkelUnzip &reader;
    };

    static int32_t call_file_begin(VarkelUnzip &r) {
        CallbackScope scope(r);
        return stop_code(r.file_begin(r.filename, r.remaining));
    }
    static int32_t call_file_end(VarkelUnzip &r, int32_t status) {
        CallbackScope scope(r);
        return stop_code(r.file_end(status));
    }

    static uint8_t decrypt(VarkelUnzip &r, uint8_t cipher) {
        uint8_t plain = cipher ^ r.decrypt_byte();
        r.update_keys(plain);
        return plain;
    }

    // file_begin, then the data state, or the end of an entry without data.
    static int32_t begin_entry(VarkelUnzip &r) {
        int32_t rc = call_file_begin(r);
        if (rc != ZIP_OK) return rc;
        CRC32_Init(&r.crc);
        if (r.remaining == 0) return r.file_data_complete();
        r.state = VarkelUnzip::STATE_FILE_DATA;
        return ZIP_OK;
    }

    // Delivers `count` data bytes at `bytes` (decrypting them in place), one
    // file_data call each, and adds them to the CRC-32 after the run, which
    // is read only at the entry's end. Returns how many were taken from the
    // chunk: the accepted bytes and a refused one; *rc is the stop code, and
    // after a refusal file_end has had it.
    static uint32_t deliver_run(VarkelUnzip &r, uint8_t *bytes, uint32_t count, bool encrypted,
                                int32_t *rc) {
        CallbackScope scope(r);
        for (uint32_t i = 0; i < count; ++i) {
            if (encrypted) bytes[i] = decrypt(r, bytes[i]);
            int32_t answer = r.file_data(bytes + i, 1);
            if (answer != 0) {
                *rc = stop_code(answer);
                r.file_end(*rc);
                return i + 1;
            }
            --r.remaining;
        }
        CRC32_UpdateBytes(&r.crc, bytes, count);
        *rc = ZIP_OK;
        return count;
    }

    // ZIP64 extended information: the 64-bit sizes whose 32-bit fields hold
    // the marker, uncompressed first; further values are not needed.
    static int32_t read_zip64_field(VarkelUnzip &r, const uint8_t *data, size_t size) {
        if (header32(r, local::kUncompressedSize) == kZip64Marker) {
            if (size < 8) return ZIP_ERR_EXTRA;
            r.remaining = get64(data);
            data += 8;
            size -= 8;
        }
        if (header32(r, local::kCompressedSize) == kZip64Marker) {
            if (size < 8) return ZIP_ERR_EXTRA;
            r.compressed_size = get64(data);
        }
        return ZIP_OK;
    }

    // Unicode Path: replaces the name when the field's CRC-32 is that of the
    // current name; a field for another name is ignored.
    static int32_t read_unicode_path_field(VarkelUnzip &r, const uint8_t *data, size_t size) {
        if (size < kUnicodePathPrefixLength + 1) return ZIP_ERR_EXTRA;
        if (data[0] != kUnicodePathVersion) return ZIP_ERR_FORMAT;
        if (name_crc32(r.filename, std::strlen(r.filename)) != get32(data + 1)) return ZIP_OK;
        size_t utf8_length = size - kUnicodePathPrefixLength;
        char *utf8_name = static_cast<char *>(VK_MALLOC(utf8_length + 1));
        if (utf8_name == nullptr) return ZIP_ERR_NOMEM;
        std::memcpy(utf8_name, data + kUnicodePathPrefixLength, utf8_length);
        utf8_name[utf8_length] = 0;
        VK_FREE(r.filename);
        r.filename = utf8_name;
        return ZIP_OK;
    }

    // Walks the list of fields (ID and data size, then the data) to its end.
    static int32_t walk_extra_field(VarkelUnzip &r, const uint8_t *field, size_t length) {
        size_t at = 0;
        while (at != length) {
            if (length - at < kExtraHeaderLength) return ZIP_ERR_EXTRA;
            uint16_t id = get16(field + at);
            size_t size = get16(field + at + 2);
            const uint8_t *data = field + at + kExtraHeaderLength;
            at += kExtraHeaderLength;
            if (size > length - at) return ZIP_ERR_EXTRA;
            int32_t rc = ZIP_OK;
            if (id == kZip64ExtraId) rc = read_zip64_field(r, data, size);
            else if (id == kUnicodePathExtraId) rc = read_unicode_path_field(r, data, size);
            if (rc != ZIP_OK) return rc;
            at += size;
        }
        return ZIP_OK;
    }

    // The tests of a local header, in the order that decides which failure
    // is reported.
    static int32_t check_local_header(const VarkelUnzip &r) {
        uint16_t flags = header16(r, local::kFlags);
        if (header16(r, local::kMethod) != kMethodStored) return ZIP_ERR_FORMAT;
        if ((flags & kFlagsRefused) != 0) return ZIP_ERR_FORMAT;
        if ((flags & kFlagEncrypted) != 0) {
            if (r.password == nullptr) return ZIP_ERR_PASSWORD;
        } else if (header32(r, local::kCompressedSize) != header32(r, local::kUncompressedSize)) {
            return ZIP_ERR_FORMAT;
        }
        uint16_t name_length = header16(r, local::kNameLength);
        if (name_length == 0 || name_length > kMaxNameLength) return ZIP_ERR_FORMAT;
        return ZIP_OK;
    }
};

VarkelUnzip::VarkelUnzip()
    : input_head(nullptr), input_tail(nullptr), state(STATE_START), error(ZIP_OK), filename(nullptr),
      crc(0), remaining(0), compressed_size(0), in_callback(false) {}

// Calls no callback: ending an open entry is close()'s business.
VarkelUnzip::~VarkelUnzip() {
    VK_FREE(filename);
    free_input_buffers();
}

// ---- Input queue ----

int32_t VarkelUnzip::produce_input_data(const void *bytes, uint32_t length) {
    size_t block_size = input_block_size(length);
    if (block_size == 0) return ZIP_ERR_NOMEM;
    InputBuffer *chunk = static_cast<InputBuffer *>(VK_MALLOC(block_size));
    if (chunk == nullptr) return ZIP_ERR_NOMEM;
    std::memcpy(chunk->bytes, bytes, length);
    chunk->length = length;
    chunk->consumed = 0;
    chunk->next = nullptr;
    if (input_tail == nullptr) input_head = chunk;
    else input_tail->next = chunk;
    input_tail = chunk;
    return ZIP_OK;
}

int32_t VarkelUnzip::consume_input_data(void *destination, uint32_t count) {
    uint64_t queued = 0;
    for (InputBuffer *chunk = input_head; chunk != nullptr && queued < count; chunk = chunk->next)
        queued += chunk->length - chunk->consumed;
    if (queued < count) return ZIP_MORE;

    uint8_t *out = static_cast<uint8_t *>(destination);
    while (count != 0) {
        InputBuffer *chunk = input_head;
        uint32_t available = chunk->length - chunk->consumed;
        uint32_t take = available < count ? available : count;
        std::memcpy(out, chunk->bytes + chunk->consumed, take);
        out += take;
        count -= take;
        chunk->consumed += take;
        UnzipInternals::free_head_if_used(*this);
    }
    return ZIP_OK;
}

void VarkelUnzip::free_input_buffers() {
    while (input_head != nullptr) {
        InputBuffer *chunk = input_head;
        input_head = chunk->next;
        VK_FREE(chunk);
    }
    input_tail = nullptr;
}

// ---- State machine ----

int32_t VarkelUnzip::data(const void *bytes, uint32_t length) {
    if (in_callback) return ZIP_ERR_FAILED;
    if (error != ZIP_OK) return error;
    if (length == 0) return ZIP_OK;
    if (bytes == nullptr) return ZIP_ERR_FAILED;
    int32_t rc = produce_input_data(bytes, length);
    if (rc != ZIP_OK) {
        error = rc;
        return rc;
    }
    for (;;) {
        rc = run_state();
        if (rc == ZIP_MORE) return ZIP_OK;
        if (rc != ZIP_OK) {
            error = rc;
            state = STATE_SKIPALL;
            return rc;
        }
        if (input_head == nullptr) return ZIP_OK;
    }
}

int32_t VarkelUnzip::run_state() {
    switch (state) {
    case STATE_START: return state_start();
    case STATE_FILE_SIGNATURE: return state_file_signature();
    case STATE_FILE_LOCAL_HEADER: return state_file_local_header();
    case STATE_FILENAME: return state_filename();
    case STATE_EXTRA_FIELD: return state_extra_field();
    case STATE_FILE_CONTENT: return state_file_content();
    case STATE_FILE_CRYPT_HEADER: return state_file_crypt_header();
    case STATE_FILE_DATA: return state_file_data();
    case STATE_SKIPALL: return state_skipall();
    }
    return state_skipall();
}

int32_t VarkelUnzip::close() {
    if (in_callback) return ZIP_ERR_FAILED;
    if (state == STATE_FILE_DATA) UnzipInternals::call_file_end(*this, ZIP_ERR_TRUNCATED);
    bool entries_ended = state == STATE_SKIPALL;
    state = STATE_SKIPALL;
    if (error != ZIP_OK) return error;
    error = ZIP_ERR_FAILED;
    return entries_ended ? ZIP_OK : ZIP_ERR_TRUNCATED;
}

int32_t VarkelUnzip::state_start() {
    state = STATE_FILE_SIGNATURE;
    return ZIP_OK;
}

// The archive must begin with a local header; a central header or an end
// record ends the entries. Anything else, the ZIP64 end record and a data
// descriptor included, is refused.
int32_t VarkelUnzip::state_file_signature() {
    uint8_t bytes[kSignatureLength];
    int32_t rc = consume_input_data(bytes, sizeof bytes);
    if (rc != ZIP_OK) return rc;
    uint32_t signature = get32(bytes);
    if (signature == kLocalFileHeaderSig) {
        state = STATE_FILE_LOCAL_HEADER;
        return ZIP_OK;
    }
    if (signature == kCentralHeaderSig || signature == kEndOfCentralDirSig) {
        state = STATE_SKIPALL;
        return ZIP_OK;
    }
    return ZIP_ERR_FORMAT;
}

// A set data-descriptor flag is not refused: the header's sizes and CRC-32
// are used, and whatever follows the data is read as the next signature.
int32_t VarkelUnzip::state_file_local_header() {
    int32_t rc = consume_input_data(local_header, local::kLength);
    if (rc != ZIP_OK) return rc;
    remaining = UnzipInternals::header32(*this, local::kUncompressedSize);
    compressed_size = UnzipInternals::header32(*this, local::kCompressedSize);
    rc = UnzipInternals::check_local_header(*this);
    if (rc != ZIP_OK) return rc;
    VK_FREE(filename);
    filename = static_cast<char *>(VK_MALLOC(size_t(UnzipInternals::header16(*this, local::kNameLength)) + 1));
    if (filename == nullptr) return ZIP_ERR_NOMEM;
    state = STATE_FILENAME;
    return ZIP_OK;
}

int32_t VarkelUnzip::state_filename() {
    uint16_t name_length = UnzipInternals::header16(*this, local::kNameLength);
    int32_t rc = consume_input_data(filename, name_length);
    if (rc != ZIP_OK) return rc;
    filename[name_length] = 0;
    bool has_extra = UnzipInternals::header16(*this, local::kExtraLength) != 0;
    state = has_extra ? STATE_EXTRA_FIELD : STATE_FILE_CONTENT;
    return ZIP_OK;
}

// The field is walked only once it is queued whole; until then each attempt
// allocates its block afresh and frees it again.
int32_t VarkelUnzip::state_extra_field() {
    uint16_t length = UnzipInternals::header16(*this, local::kExtraLength);
    uint8_t *field = static_cast<uint8_t *>(VK_MALLOC(length));
    if (field == nullptr) return ZIP_ERR_NOMEM;
    int32_t rc = consume_input_data(field, length);
    if (rc == ZIP_OK) rc = UnzipInternals::walk_extra_field(*this, field, length);
    VK_FREE(field);
    if (rc == ZIP_OK) state = STATE_FILE_CONTENT;
    return rc;
}

int32_t VarkelUnzip::state_file_content() {
    if (!UnzipInternals::encrypted(*this)) return UnzipInternals::begin_entry(*this);
    // Compared without the sum, which a crafted 64-bit size could wrap.
    if (compressed_size < kEncryptionHeaderLength || compressed_size - kEncryptionHeaderLength != remaining)
        return ZIP_ERR_FORMAT;
    init_keys();
    state = STATE_FILE_CRYPT_HEADER;
    return ZIP_OK;
}

// The plain header bytes only advance the keys; the password is not tested
// against them, so a wrong one shows as a CRC-32 mismatch at the end.
int32_t VarkelUnzip::state_file_crypt_header() {
    uint8_t header[kEncryptionHeaderLength];
    int32_t rc = consume_input_data(header, sizeof header);
    if (rc != ZIP_OK) return rc;
    for (uint8_t byte : header) UnzipInternals::decrypt(*this, byte);
    return UnzipInternals::begin_entry(*this);
}

// Walks the head chunk in place rather than taking bytes one by one: each
// byte still gets its own file_data call, in order, and a used-up chunk is
// freed at once.
int32_t VarkelUnzip::state_file_data() {
    bool encrypted = UnzipInternals::encrypted(*this);
    while (input_head != nullptr) {
        InputBuffer *chunk = input_head;
        uint32_t available = chunk->length - chunk->consumed;
        uint32_t count = remaining < available ? uint32_t(remaining) : available;
        int32_t rc;
        chunk->consumed += UnzipInternals::deliver_run(*this, chunk->bytes + chunk->consumed, count, encrypted, &rc);
        UnzipInternals::free_head_if_used(*this);
        if (rc != ZIP_OK) return rc;
        if (remaining == 0) return file_data_complete();
    }
    return ZIP_MORE;
}

int32_t VarkelUnzip::file_data_complete() {
    CRC32_Final(&crc);
    if (crc != UnzipInternals::header32(*this, local::kCrc32)) {
        UnzipInternals::call_file_end(*this, ZIP_ERR_CRC);
        return ZIP_ERR_CRC;
    }
    int32_t rc = UnzipInternals::call_file_end(*this, ZIP_OK);
    if (rc != ZIP_OK) return rc;
    state = STATE_FILE_SIGNATURE;
    return ZIP_OK;
}

int32_t VarkelUnzip::state_skipall() {
    free_input_buffers();
    return ZIP_OK;
}

}  // namespace varkel

namespace varkel {

// Placeholders until the switches and accessors are built.
void VarkelUnzip::set_check_central_directory(bool) {}
void VarkelUnzip::set_deliver_runs(bool) {}
void VarkelUnzip::set_names_only(bool) {}
uint64_t VarkelUnzip::skippable_bytes() const { return 0; }
int32_t VarkelUnzip::skip_bytes(uint64_t count) { return count == 0 ? ZIP_OK : ZIP_ERR_FAILED; }
uint16_t VarkelUnzip::entry_dos_time() const { return UnzipInternals::header16(*this, local::kModTime); }
uint16_t VarkelUnzip::entry_dos_date() const { return UnzipInternals::header16(*this, local::kModDate); }
int32_t VarkelUnzip::entry_attributes(uint64_t, uint16_t *, uint32_t *) const { return ZIP_ERR_FAILED; }

}  // namespace varkel
