// The streaming reader: a queue of private copies of the caller's chunks, and
// a state machine that takes whole records from it and reports each entry
// through file_begin / file_data / file_end.
//
// States (each waits for what its comment says; "->" gives where it goes):
//
//   STATE_START              nothing read yet                  -> FILE_SIGNATURE
//   STATE_FILE_SIGNATURE     i: 4-byte signature of a record   -> FILE_LOCAL_HEADER
//                               (local header; first in the       (local header), or
//                               input also the spanning marker    SKIPALL (central
//                               and a local header's signature)   header or end record:
//                                                                 the entries are over)
//   STATE_FILE_LOCAL_HEADER  i: 26 bytes after the signature   -> FILENAME
//   STATE_FILENAME           i: the name field                 -> EXTRA_FIELD, or
//                                                                 FILE_CONTENT without one
//   STATE_EXTRA_FIELD        i: the whole extra field at once  -> FILE_CONTENT
//   STATE_FILE_CONTENT       nothing: name and extra field     -> FILE_CRYPT_HEADER when
//                               read; the header's tests, then    encrypted, else begin
//                               the entry begins (a compressed
//                               one only to be stepped over)
//   STATE_FILE_CRYPT_HEADER  i: 12-byte encryption header,     -> begin the entry
//                               decrypted and its check byte
//                               tested (names only, known size:
//                               passed as it is)
//   STATE_FILE_DATA          i: data bytes of a known size;    -> DATA_DESCRIPTOR under
//                               entry open                        flag bit 3, else
//                                                                 FILE_SIGNATURE
//   STATE_DATA_DESCRIPTOR    i: the descriptor after data of   -> FILE_SIGNATURE
//                               a known size; entry open
//   STATE_SCAN_DATA          i: data bytes of an unknown size, -> FILE_SIGNATURE after
//                               up to the descriptor that ends    that descriptor
//                               them; entry open
//   STATE_AUTH_CODE          i: the 10-byte code after an AES  -> DATA_DESCRIPTOR under
//                               entry's data; entry open          flag bit 3, else
//                                                                 FILE_SIGNATURE
//   STATE_SKIPALL            nothing: entries over or failed;  -> remain here; nothing
//                               input is discarded, or handed     resets a reader
//                               to the central directory check
//
//   Beginning an entry calls file_begin, then goes to FILE_DATA or SCAN_DATA,
//   or, when it has no data, to DATA_DESCRIPTOR or ends the entry at once.
//
// "i:" states take their record from the queue all or nothing, through one
// helper (UnzipInternals::record): ZIP_MORE means none of it was taken and
// the same state runs again with more input. The data states ask it for one
// byte and then walk the queued chunks in place, and SCAN_DATA holds back
// only the bytes that may still be its descriptor. Any failure, or a
// callback's refusal, latches in `error` and leads to SKIPALL.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "support.h"
#include "varkel.h"
#include "zip_aes.h"
#include "zip_directory.h"
#include "zip_extra.h"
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

// The size of the block for a chunk of `length` bytes, or 0 when it cannot
// be represented (a size_t of 32 bits and a length near 2^32).
size_t input_block_size(uint32_t length) {
    uint64_t size = uint64_t(kInputHeaderSize) + length;
    return size <= SIZE_MAX ? size_t(size) : 0;
}

// A callback's answer as the reader's result: 0 goes on, a negative value is
// passed on, a positive one becomes ZIP_ERR_FAILED (never ZIP_MORE).
int32_t stop_code(int32_t answer) { return answer > 0 ? ZIP_ERR_FAILED : answer; }

// The records that may follow an entry's data descriptor.
bool record_follows(uint32_t signature) {
    return signature == kLocalFileHeaderSig || signature == kCentralHeaderSig ||
           signature == kZip64EndOfCentralDirSig || signature == kEndOfCentralDirSig;
}

// A data descriptor as read in one of its forms.
struct Descriptor {
    size_t length;  // signature included, when it has one
    uint32_t crc;
    uint64_t compressed;
    uint64_t uncompressed;
};

Descriptor parse_descriptor(const uint8_t *bytes, bool has_signature, bool wide) {
    const uint8_t *p = bytes + (has_signature ? kSignatureLength : 0);
    Descriptor d;
    d.length = (has_signature ? kSignatureLength : 0) + (wide ? descriptor::kLength64 : descriptor::kLength32);
    d.crc = get32(p + descriptor::kCrc32);
    if (wide) {
        d.compressed = get64(p + descriptor::kCompressedSize);
        d.uncompressed = get64(p + descriptor::kCompressedSize + 8);
    } else {
        d.compressed = get32(p + descriptor::kCompressedSize);
        d.uncompressed = get32(p + descriptor::kCompressedSize + 4);
    }
    return d;
}

// The first place in bytes[0, n) where a descriptor's signature may begin:
// the whole signature, or as much of it as the run holds at its end. Every
// byte before it is data for certain. n when there is none.
size_t find_signature_start(const uint8_t *bytes, size_t n) {
    uint8_t signature[kSignatureLength];
    put32(signature, kDataDescriptorSig);
    for (size_t at = 0; at < n; ++at) {
        const void *found = std::memchr(bytes + at, signature[0], n - at);
        if (found == nullptr) return n;
        at = size_t(static_cast<const uint8_t *>(found) - bytes);
        size_t held = n - at < kSignatureLength ? n - at : kSignatureLength;
        if (std::memcmp(bytes + at, signature, held) == 0) return at;
    }
    return n;
}

}  // namespace

// Helpers that need the reader's fields: the local header's fields, the
// queue seen from the state functions, the callbacks with the re-entry
// guard, the delivery of data, and the walk of the extra field.
struct UnzipInternals {
    static uint16_t header16(const VarkelUnzip &r, size_t at) { return get16(r.local_header + at); }
    static uint32_t header32(const VarkelUnzip &r, size_t at) { return get32(r.local_header + at); }
    static bool encrypted(const VarkelUnzip &r) { return is_encrypted(header16(r, local::kFlags)); }
    static bool has_descriptor(const VarkelUnzip &r) {
        return (header16(r, local::kFlags) & kFlagDataDescriptor) != 0;
    }
    static bool entry_open(VarkelUnzip::State state) {
        return state == VarkelUnzip::STATE_FILE_DATA || state == VarkelUnzip::STATE_DATA_DESCRIPTOR ||
               state == VarkelUnzip::STATE_SCAN_DATA || state == VarkelUnzip::STATE_AUTH_CODE;
    }
    // An AES entry: method 99; once its extra field is read, aes_ holds the
    // field (check_aes refuses one without).
    static bool is_aes(const VarkelUnzip &r) { return header16(r, local::kMethod) == aes::kMethodAes; }
    static bool has_aes_field(const VarkelUnzip &r) { return r.aes_ != nullptr && r.aes_->has_field; }
    static const aes::Field &aes_field(const VarkelUnzip &r) { return r.aes_->field; }

    // Unlinks and frees the head chunk once all its bytes are taken.
    static void free_head_if_used(VarkelUnzip &r) {
        InputBuffer *chunk = r.input_head;
        if (chunk->consumed != chunk->length) return;
        r.input_head = chunk->next;
        if (r.input_head == nullptr) r.input_tail = nullptr;
        VK_FREE(chunk);
    }

    // Takes `count` bytes that were used in place from the head chunk.
    static void advance_head(VarkelUnzip &r, uint32_t count) {
        r.input_head->consumed += count;
        r.queued -= count;
        r.offset += count;
        free_head_if_used(r);
    }

    enum class Record { kPeek, kTake };

    // The one spelling of "need more input": the record of `count` bytes
    // that a state waits for. While fewer are queued the answer is ZIP_MORE
    // with nothing taken, and the same state runs again with more input;
    // the running count of queued bytes tells at once, so that feeding tiny
    // chunks costs no walk over the queue. Otherwise the record is copied to
    // `out` (unless it is null) and, with kTake, taken from the queue.
    static int32_t record(VarkelUnzip &r, size_t count, void *out, Record how) {
        if (r.queued < count) return ZIP_MORE;
        uint8_t *to = static_cast<uint8_t *>(out);
        InputBuffer *chunk = r.input_head;
        while (count != 0) {
            uint32_t available = chunk->length - chunk->consumed;
            uint32_t part = available < count ? available : uint32_t(count);
            if (to != nullptr) {
                std::memcpy(to, chunk->bytes + chunk->consumed, part);
                to += part;
            }
            count -= part;
            InputBuffer *next = chunk->next;
            if (how == Record::kTake) advance_head(r, part);
            chunk = next;
        }
        return ZIP_OK;
    }

    // Runs the state functions while input is queued, as data() does;
    // latches a failure.
    static int32_t run(VarkelUnzip &r) {
        for (;;) {
            int32_t rc = r.run_state();
            if (rc == ZIP_MORE) return ZIP_OK;
            if (rc != ZIP_OK) {
                r.error = rc;
                r.state = VarkelUnzip::STATE_SKIPALL;
                return rc;
            }
            if (r.input_head == nullptr) return ZIP_OK;
        }
    }

    // Marks the reader as inside a callback for as long as it lives, so that
    // data() and close() called from there are refused.
    struct CallbackScope {
        explicit CallbackScope(VarkelUnzip &r) : reader(r) { reader.in_callback = true; }
        ~CallbackScope() { reader.in_callback = false; }
        VarkelUnzip &reader;
    };

    static int32_t call_file_begin(VarkelUnzip &r, uint64_t size) {
        CallbackScope scope(r);
        return stop_code(r.file_begin(r.filename, size));
    }
    static int32_t call_file_end(VarkelUnzip &r, int32_t status) {
        CallbackScope scope(r);
        return stop_code(r.file_end(status));
    }
    // Ends the open entry with a failure, which is also the result.
    static int32_t fail_entry(VarkelUnzip &r, int32_t status) {
        call_file_end(r, status);
        return status;
    }

    static uint8_t decrypt(VarkelUnzip &r, uint8_t cipher) {
        uint8_t plain = cipher ^ r.decrypt_byte();
        r.update_keys(plain);
        return plain;
    }
    static int32_t decrypt_run(VarkelUnzip &r, uint8_t *bytes, uint32_t count) {
        if (is_aes(r)) return r.aes_->stream.decrypt(bytes, count, r.keys_ahead_);
        for (uint32_t i = 0; i < count; ++i) bytes[i] = decrypt(r, bytes[i]);
        return ZIP_OK;
    }

    // The CRC-32 of the data so far, as a descriptor states it.
    static uint32_t crc_so_far(const VarkelUnzip &r) {
        uint32_t crc = r.crc;
        CRC32_Final(&crc);
        return crc;
    }

    // file_begin, then the data state, or the end of an entry without data.
    static int32_t begin_entry(VarkelUnzip &r) {
        r.begun_ = true;
        int32_t rc = call_file_begin(r, r.size_unknown ? VARKEL_SIZE_UNKNOWN : r.entry_size);
        if (rc != ZIP_OK) return rc;
        CRC32_Init(&r.crc);
        if (r.size_unknown) {
            r.entry_size = 0;
            r.state = VarkelUnzip::STATE_SCAN_DATA;
            return ZIP_OK;
        }
        if (r.remaining == 0) return end_of_data(r);
        r.state = VarkelUnzip::STATE_FILE_DATA;
        return ZIP_OK;
    }

    // After the last data byte: an AES entry's code (unless its data, code
    // and all, was stepped over as compressed), the descriptor, or the end of
    // the entry.
    static int32_t end_of_data(VarkelUnzip &r) {
        if (is_aes(r) && !r.passing_compressed_ && r.state != VarkelUnzip::STATE_AUTH_CODE) {
            r.state = VarkelUnzip::STATE_AUTH_CODE;
            return ZIP_OK;
        }
        if (!has_descriptor(r)) return r.file_data_complete();
        r.state = VarkelUnzip::STATE_DATA_DESCRIPTOR;
        return ZIP_OK;
    }

    // Delivers `count` data bytes at `bytes` (decrypting them in place), one
    // file_data call each, and adds them to the CRC-32 after the run, which
    // is read only at the entry's end. `remaining` falls with each accepted
    // byte of a known size, as a subclass may watch it do. Returns how many
    // were taken from the chunk: the accepted bytes and a refused one; *rc is
    // the stop code, and after a refusal file_end has had it.
    static uint32_t deliver_bytes(VarkelUnzip &r, uint8_t *bytes, uint32_t count, bool encrypted, int32_t *rc) {
        CallbackScope scope(r);
        const uint64_t step = r.size_unknown ? 0 : 1;
        if (encrypted && is_aes(r)) {  // a block cipher's run at once
            if ((*rc = decrypt_run(r, bytes, count)) != ZIP_OK) {
                r.file_end(*rc);
                return count;
            }
            encrypted = false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (encrypted) bytes[i] = decrypt(r, bytes[i]);
            int32_t answer = r.file_data(bytes + i, 1);
            if (answer != 0) {
                *rc = stop_code(answer);
                r.file_end(*rc);
                return i + 1;
            }
            r.remaining -= step;
        }
        if (crc_stored(r)) CRC32_UpdateBytes(&r.crc, bytes, count);
        *rc = ZIP_OK;
        return count;
    }

    // The same bytes in one file_data call; a refusal refuses them all.
    static uint32_t deliver_run(VarkelUnzip &r, uint8_t *bytes, uint32_t count, bool encrypted, int32_t *rc) {
        CallbackScope scope(r);
        if (encrypted && (*rc = decrypt_run(r, bytes, count)) != ZIP_OK) {
            r.file_end(*rc);
            return count;
        }
        if (crc_stored(r)) CRC32_UpdateBytes(&r.crc, bytes, count);
        int32_t answer = r.file_data(bytes, count);
        *rc = stop_code(answer);
        if (answer != 0) r.file_end(*rc);
        return count;
    }

    // Whether the current entry's data goes to file_data: not names only, and
    // not for a compressed entry, whose data is stepped over.
    static bool delivers(const VarkelUnzip &r) { return !r.names_only && !r.passing_compressed_; }

    // Passes `count` data bytes of the current entry, as the switches say.
    // Where nothing is delivered, the CRC-32 of an entry of unknown size is
    // still needed, since it tells where the entry ends.
    static uint32_t pass_data(VarkelUnzip &r, uint8_t *bytes, uint32_t count, int32_t *rc) {
        bool encrypted = UnzipInternals::encrypted(r);
        if (!delivers(r)) {
            *rc = ZIP_OK;
            if (r.size_unknown) {
                if (encrypted) decrypt_run(r, bytes, count);  // never AES: refused at its header
                CRC32_UpdateBytes(&r.crc, bytes, count);
            }
            return count;
        }
        if (r.deliver_runs) return deliver_run(r, bytes, count, encrypted, rc);
        return deliver_bytes(r, bytes, count, encrypted, rc);
    }

    // The entry's compressed size as it counts for its descriptor and the
    // central directory: the encryption header included.
    static uint64_t stored_size(const VarkelUnzip &r) {
        if (!r.size_unknown) return r.compressed_size;
        return r.entry_size + (encrypted(r) ? kEncryptionHeaderLength : 0);
    }

    // Whether a descriptor's sizes are those of the data of a known size.
    static bool descriptor_sizes_agree(const VarkelUnzip &r, const Descriptor &d) {
        return d.compressed == r.compressed_size && d.uncompressed == r.entry_size;
    }

    // Under flag bit 3 the local header's crc-32 is 0, or the descriptor's.
    // Info-ZIP's zip, encrypting to a stream, writes the DOS time in its
    // upper half instead, where the encryption header's check byte is taken
    // from (see password_check_byte).
    static bool header_crc_agrees(const VarkelUnzip &r, uint32_t descriptor_crc) {
        uint32_t header_crc = header32(r, local::kCrc32);
        if (header_crc == 0 || header_crc == descriptor_crc) return true;
        return encrypted(r) && header_crc == uint32_t(header16(r, local::kModTime)) << 16;
    }

    // Takes the descriptor that ends the data: its CRC-32 is the one the
    // data must have, and a CRC-32 the local header states must be the same.
    static int32_t accept_descriptor(VarkelUnzip &r, const Descriptor &d) {
        record(r, d.length, nullptr, Record::kTake);
        if (!header_crc_agrees(r, d.crc)) return fail_entry(r, ZIP_ERR_FORMAT);
        r.expected_crc = d.crc;
        return r.file_data_complete();
    }

    // Whether the signed descriptor at `bytes`, with the record signature
    // after it, ends data of unknown size here: its CRC-32 and compressed
    // size (mod 2^32 in the 4-byte form) are those of the data so far.
    static bool descriptor_ends_data(const VarkelUnzip &r, const uint8_t *bytes, const Descriptor &d) {
        uint64_t compressed = stored_size(r);
        if (!r.zip64_sizes) compressed = uint32_t(compressed);
        return get32(bytes) == kDataDescriptorSig && d.crc == crc_so_far(r) && d.compressed == compressed &&
               record_follows(get32(bytes + d.length));
    }

    // Frees a name block unless it is the name field's, which stays for the
    // next entry.
    static void free_name(VarkelUnzip &r, char *name) {
        if (name != r.name_buffer_) VK_FREE(name);
    }

    // The block for a name field of `length` bytes and its NUL: the one kept
    // from the entries before, grown when this name is longer (without
    // copying, since it is to be overwritten).
    static char *name_block(VarkelUnzip &r, size_t length) {
        if (length + 1 > r.name_capacity_) {
            VK_FREE(r.name_buffer_);
            r.name_capacity_ = 0;
            r.name_buffer_ = static_cast<char *>(VK_MALLOC(length + 1));
            if (r.name_buffer_ == nullptr) return nullptr;
            r.name_capacity_ = length + 1;
        }
        return r.name_buffer_;
    }

    // A new local header: what was known of the entry before it goes.
    static void forget_entry(VarkelUnzip &r) {
        free_name(r, r.filename);
        r.filename = nullptr;
        free_name(r, r.name_field);
        r.name_field = nullptr;
        r.name_from_cp437_ = false;
        r.zip64_sizes = false;
        r.has_mtime_ = false;
        r.begun_ = false;
        r.passing_compressed_ = false;
        r.size_unknown = false;
        if (r.aes_ != nullptr) r.aes_->has_field = false;
    }

    // Hands the entry that has passed its checks to the central directory
    // check, when it is on.
    static int32_t record_entry(VarkelUnzip &r) {
        if (r.directory == nullptr) return ZIP_OK;
        const char *name_field = r.name_field != nullptr ? r.name_field : r.filename;
        // The check compares names before CP437 decoding, which depends on
        // the name field alone.
        const char *delivered = r.name_from_cp437_ ? r.name_field : r.filename;
        EntryFacts facts = {};
        facts.local_header_offset = r.header_offset;
        facts.name_field = reinterpret_cast<const uint8_t *>(name_field);
        facts.name_field_length = header16(r, local::kNameLength);
        facts.name = reinterpret_cast<const uint8_t *>(delivered);
        facts.name_length = std::strlen(delivered);
        facts.flags = header16(r, local::kFlags);
        facts.method = header16(r, local::kMethod);
        facts.crc32 = r.expected_crc;
        facts.compressed_size = stored_size(r);
        facts.uncompressed_size = r.entry_size;
        uint8_t aes_field_data[aes::field::kLength];
        if (has_aes_field(r)) {
            aes::encode_field_data(aes_field(r), aes_field_data);
            facts.aes_field = aes_field_data;
            facts.aes_length = sizeof aes_field_data;
        }
        r.directory->add_entry(facts);
        return ZIP_OK;
    }

    // The local header's extra field, read as the central directory check
    // reads a central header's: the ZIP64 sizes, whose presence alone makes a
    // descriptor's sizes 8 bytes wide, a Unicode Path name for the name
    // field, and the extended timestamp. The name field is kept for the
    // check once a Unicode Path name replaces it.
    static int32_t read_local_extras(VarkelUnzip &r, const uint8_t *field, size_t length) {
        HeaderExtras x;
        x.values = {r.remaining, r.compressed_size, 0, 0};
        int32_t rc = read_header_extras(field, length, header16(r, local::kFlags),
                                        reinterpret_cast<const uint8_t *>(r.filename),
                                        header16(r, local::kNameLength), &x);
        if (rc != ZIP_OK) return rc;
        r.remaining = x.values.uncompressed_size;
        r.compressed_size = x.values.compressed_size;
        r.zip64_sizes = x.has_zip64;
        r.has_mtime_ = x.has_mtime;
        r.mtime_ = x.mtime;
        if (x.has_aes) {
            if (r.aes_ == nullptr && (r.aes_ = aes::new_reading()) == nullptr) return ZIP_ERR_NOMEM;
            r.aes_->has_field = true;
            r.aes_->field = x.aes;
        }
        if (x.unicode_name == nullptr) return ZIP_OK;
        char *utf8_name = static_cast<char *>(VK_MALLOC(x.unicode_name_length + 1));
        if (utf8_name == nullptr) return ZIP_ERR_NOMEM;
        std::memcpy(utf8_name, x.unicode_name, x.unicode_name_length);
        utf8_name[x.unicode_name_length] = 0;
        r.name_field = r.filename;
        r.filename = utf8_name;
        return ZIP_OK;
    }

    // The tests of an entry's header once its name and extra field are read,
    // so that the accessors can name the entry a test refuses; in the order
    // that decides which failure is reported. Names only, an encrypted entry
    // needs no password here.
    static int32_t check_entry(VarkelUnzip &r) {
        uint16_t flags = header16(r, local::kFlags);
        if ((flags & kFlagsRefused) != 0) return ZIP_ERR_FORMAT;
        if (is_aes(r)) return check_aes(r);
        if (header16(r, local::kMethod) != kMethodStored) return check_compressed(r);
        if (is_encrypted(flags)) {
            if (r.password == nullptr && !r.names_only) return ZIP_ERR_PASSWORD;
        } else if (header32(r, local::kCompressedSize) != header32(r, local::kUncompressedSize)) {
            return ZIP_ERR_FORMAT;
        }
        return ZIP_OK;
    }

    // A compressed entry is stepped over, with or without encryption, when
    // a switch asks for it and its local header gives its compressed size;
    // where the size stands only in a descriptor after the data, finding
    // that would take decompressing it. Without either switch, such an
    // entry is a format this reader does not read.
    static int32_t check_compressed(VarkelUnzip &r) {
        if (!r.names_only && !r.skip_compressed_) return ZIP_ERR_FORMAT;
        if (has_descriptor(r) && r.compressed_size == 0) return ZIP_ERR_METHOD;
        r.passing_compressed_ = true;
        return ZIP_OK;
    }

    // An AES entry: of a size the local header gives, since the code after
    // the data is found only by counting. One whose data is compressed
    // inside, or that lacks the flag or the field that AES needs, is stepped
    // over or refused as other compressed entries are.
    static int32_t check_aes(VarkelUnzip &r) {
        if (!encrypted(r) || !has_aes_field(r) || aes_field(r).method != kMethodStored) return check_compressed(r);
        if (has_descriptor(r) && r.compressed_size == 0) return ZIP_ERR_FORMAT;
        if (r.password == nullptr && !r.names_only) return ZIP_ERR_PASSWORD;
        return ZIP_OK;
    }

    // Salt, verifier and code are counted in the compressed size.
    static int32_t check_aes_sizes(const VarkelUnzip &r) {
        uint64_t overhead = aes::overhead(aes_field(r).strength);
        if (r.compressed_size < overhead || r.compressed_size - overhead != r.remaining) return ZIP_ERR_FORMAT;
        return ZIP_OK;
    }

    // The bytes before the data: the encryption header, or an AES entry's
    // salt and verifier.
    static uint32_t crypt_header_length(const VarkelUnzip &r) {
        return is_aes(r) ? uint32_t(aes::prefix_length(aes_field(r).strength)) : kEncryptionHeaderLength;
    }

    // The threads of set_key_threads, for the current password; null without
    // them, or where none can start.
    static aes::KeysAhead *keys_ahead(VarkelUnzip &r) {
        if (r.key_threads_ == 0) return nullptr;
        if (r.keys_ahead_ != nullptr && !r.keys_ahead_->serves(r.password)) {
            r.aes_->stream.reset();  // done with the hashing thread before it ends
            aes::KeysAhead::destroy(r.keys_ahead_);
            r.keys_ahead_ = nullptr;
        }
        if (r.keys_ahead_ == nullptr) r.keys_ahead_ = aes::KeysAhead::create(r.password, r.key_threads_, true);
        if (r.keys_ahead_ == nullptr) r.key_threads_ = 0;
        return r.keys_ahead_;
    }

    // Copies `count` queued bytes that stand `skip` bytes after the next one
    // to be taken, without taking any; false when they are not all queued.
    static bool peek_at(const VarkelUnzip &r, uint64_t skip, uint8_t *out, size_t count) {
        if (r.queued < skip || r.queued - skip < count) return false;
        for (const InputBuffer *chunk = r.input_head; count != 0; chunk = chunk->next) {
            uint64_t available = chunk->length - chunk->consumed;
            if (skip >= available) {
                skip -= available;
                continue;
            }
            size_t part = size_t(available - skip) < count ? size_t(available - skip) : count;
            std::memcpy(out, chunk->bytes + chunk->consumed + skip, part);
            out += part;
            count -= part;
            skip = 0;
        }
        return true;
    }

    // The strength in the AES field of the extra field at `at`, or 0.
    static uint8_t peek_aes_strength(const VarkelUnzip &r, uint64_t at, size_t length) {
        uint8_t head[kExtraHeaderLength], data[aes::field::kLength];
        for (const uint64_t end = at + length; at + kExtraHeaderLength <= end;) {
            if (!peek_at(r, at, head, sizeof head)) return 0;
            size_t size = get16(head + 2);
            aes::Field field;
            if (get16(head) == aes::kExtraId)
                return size == sizeof data && peek_at(r, at + sizeof head, data, sizeof data) &&
                               aes::parse_field(data, sizeof data, &field) == ZIP_OK
                           ? field.strength
                           : 0;
            at += sizeof head + size;
        }
        return 0;
    }

    // Hands the salts of the AES entries queued behind the current one, whose
    // salt has just been taken, to the threads: each next local header is
    // found by counting the sizes its predecessor states. A guess that goes
    // wrong costs only work, since keys are taken by their salt.
    static void look_ahead(VarkelUnzip &r, aes::KeysAhead &ahead) {
        constexpr int kEntriesAhead = 32;
        if (has_descriptor(r)) return;
        uint64_t at = r.remaining + aes::kCodeLength;
        for (int n = 0; n < kEntriesAhead; ++n) {
            uint8_t h[kSignatureLength + local::kLength];
            if (!peek_at(r, at, h, sizeof h) || get32(h) != kLocalFileHeaderSig) return;
            const uint8_t *f = h + kSignatureLength;
            uint16_t flags = get16(f + local::kFlags);
            uint32_t compressed = get32(f + local::kCompressedSize);
            if (get16(f + local::kMethod) != aes::kMethodAes || !is_encrypted(flags) ||
                (flags & kFlagDataDescriptor) != 0 || compressed == kZip64Marker)
                return;
            uint64_t extra_at = at + sizeof h + get16(f + local::kNameLength);
            uint16_t extra_length = get16(f + local::kExtraLength);
            uint8_t strength = peek_aes_strength(r, extra_at, extra_length);
            uint8_t salt[aes::kMaxSaltLength];
            uint64_t salt_at = extra_at + extra_length;
            if (strength == 0 || !peek_at(r, salt_at, salt, aes::salt_length(strength))) return;
            ahead.submit(strength, salt);
            at = salt_at + compressed;
        }
    }

    // AE-2 leaves the CRC-32 out (0 in the headers): the code alone checks
    // the data.
    static bool crc_stored(const VarkelUnzip &r) {
        return !is_aes(r) || !has_aes_field(r) || aes_field(r).vendor_version != aes::kVendorAe2;
    }

    // Under set_utf8_names, the name file_begin receives is UTF-8: the name
    // field under flag bit 11 and a Unicode Path name must be UTF-8 already,
    // or the entry is refused; any other name field is taken as it is when
    // it is UTF-8, else read as CP437. The name field stays for the check.
    static int32_t settle_name(VarkelUnzip &r) {
        if (!r.utf8_names_) return ZIP_OK;
        if (r.name_field == nullptr && is_ascii(r.filename, header16(r, local::kNameLength))) return ZIP_OK;
        if (IsValidUTF8String(r.filename)) return ZIP_OK;
        bool declared_utf8 = (header16(r, local::kFlags) & kFlagUtf8Name) != 0 || r.name_field != nullptr;
        if (declared_utf8) return ZIP_ERR_FORMAT;
        size_t length = header16(r, local::kNameLength);
        char *utf8 = static_cast<char *>(VK_MALLOC(length * CP437_UTF8_MAX_GROWTH + 1));
        if (utf8 == nullptr) return ZIP_ERR_NOMEM;
        ConvertStringFromCP437ToUTF8(r.filename, utf8);
        r.name_field = r.filename;
        r.filename = utf8;
        r.name_from_cp437_ = true;
        return ZIP_OK;
    }

    // The sizes of the entry after its extra field: the 64-bit values must
    // agree (stored data; an encrypted entry's 12 header bytes are counted
    // in the compressed size), except that under flag bit 3 a compressed size
    // of 0 leaves both to the descriptor.
    static int32_t check_sizes(VarkelUnzip &r) {
        r.size_unknown = has_descriptor(r) && r.compressed_size == 0;
        if (is_aes(r)) return check_aes_sizes(r);
        if (r.size_unknown) return r.remaining == 0 ? ZIP_OK : ZIP_ERR_FORMAT;
        if (!encrypted(r)) return r.compressed_size == r.remaining ? ZIP_OK : ZIP_ERR_FORMAT;
        if (has_descriptor(r) && r.compressed_size == r.remaining) return count_encryption_header(r);
        // Compared without the sum, which a crafted 64-bit size could wrap.
        if (r.compressed_size < kEncryptionHeaderLength || r.compressed_size - kEncryptionHeaderLength != r.remaining)
            return ZIP_ERR_FORMAT;
        return ZIP_OK;
    }

    // Info-ZIP's zip, encrypting to a stream it cannot seek, gives both sizes
    // without the encryption header in the local header, and the true ones in
    // the descriptor: the stored size is the data's plus the header, and the
    // descriptor must say so (see descriptor_sizes_agree). Equal sizes mean
    // nothing else for an encrypted entry.
    static int32_t count_encryption_header(VarkelUnzip &r) {
        if (r.remaining > UINT64_MAX - kEncryptionHeaderLength) return ZIP_ERR_FORMAT;
        r.compressed_size = r.remaining + kEncryptionHeaderLength;
        return ZIP_OK;
    }

    // Names only, encrypted data of a known size passes as it is stored.
    static bool steps_over_cipher(const VarkelUnzip &r) { return r.names_only && !r.size_unknown; }

    // The byte the encryption header ends with, which tells a wrong password:
    // the high byte of the crc-32, or under flag bit 3 (where the crc-32 may
    // not be known yet) of the DOS time.
    static uint8_t password_check_byte(const VarkelUnzip &r) {
        if (has_descriptor(r)) return uint8_t(header16(r, local::kModTime) >> 8);
        return uint8_t(header32(r, local::kCrc32) >> 24);
    }
};

using Record = UnzipInternals::Record;

VarkelUnzip::VarkelUnzip()
    : input_head(nullptr), input_tail(nullptr), state(STATE_START), error(ZIP_OK), filename(nullptr),
      crc(0), remaining(0), compressed_size(0), in_callback(false), directory(nullptr), name_field(nullptr),
      offset(0), queued(0), header_offset(0), entry_size(0), expected_crc(0), check_wanted(false),
      deliver_runs(false), names_only(false), size_unknown(false), zip64_sizes(false), closed_clean(false) {
    // The entry accessors read the header before any has arrived.
    std::memset(local_header, 0, sizeof local_header);
}

// Calls no callback: ending an open entry is close()'s business.
VarkelUnzip::~VarkelUnzip() {
    UnzipInternals::forget_entry(*this);
    VK_FREE(name_buffer_);
    free_input_buffers();
    DirectoryCheck::destroy(directory);
    aes::free_reading(aes_);
    aes::KeysAhead::destroy(keys_ahead_);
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
    queued += length;
    return ZIP_OK;
}

int32_t VarkelUnzip::consume_input_data(void *destination, uint32_t count) {
    return UnzipInternals::record(*this, count, destination, Record::kTake);
}

void VarkelUnzip::free_input_buffers() {
    while (input_head != nullptr) {
        InputBuffer *chunk = input_head;
        input_head = chunk->next;
        VK_FREE(chunk);
    }
    input_tail = nullptr;
    queued = 0;
}

// ---- Switches and accessors ----

// Ignored once reading has begun: the machine's state depends on them.
void VarkelUnzip::set_check_central_directory(bool on) {
    if (state == STATE_START) check_wanted = on;
}
void VarkelUnzip::set_deliver_runs(bool on) {
    if (state == STATE_START) deliver_runs = on;
}
void VarkelUnzip::set_names_only(bool on) {
    if (state == STATE_START) names_only = on;
}

// The data bytes of the open entry beyond those queued. Only names-only
// reading of a known size, and a compressed entry, step over data without
// looking at it.
uint64_t VarkelUnzip::skippable_bytes() const {
    if (UnzipInternals::delivers(*this) || state != STATE_FILE_DATA || error != ZIP_OK) return 0;
    return remaining > queued ? remaining - queued : 0;
}

int32_t VarkelUnzip::skip_bytes(uint64_t count) {
    if (in_callback) return ZIP_ERR_FAILED;
    if (error != ZIP_OK) return error;
    if (count == 0) return ZIP_OK;
    if (count > skippable_bytes()) return ZIP_ERR_FAILED;
    remaining -= count;
    offset += count;
    if (remaining != 0) return ZIP_OK;
    return UnzipInternals::run(*this);
}

uint16_t VarkelUnzip::entry_dos_time() const { return UnzipInternals::header16(*this, local::kModTime); }
uint16_t VarkelUnzip::entry_dos_date() const { return UnzipInternals::header16(*this, local::kModDate); }

int32_t VarkelUnzip::entry_attributes(uint64_t index, uint16_t *version_made_by,
                                      uint32_t *external_attributes) const {
    if (directory == nullptr || version_made_by == nullptr || external_attributes == nullptr) return ZIP_ERR_FAILED;
    return directory->attributes(index, version_made_by, external_attributes) ? ZIP_OK : ZIP_ERR_FAILED;
}

uint64_t VarkelUnzip::entry_data_size() const { return entry_size; }

void VarkelUnzip::set_utf8_names(bool on) {
    if (state == STATE_START) utf8_names_ = on;
}
void VarkelUnzip::set_skip_compressed(bool on) {
    if (state == STATE_START) skip_compressed_ = on;
}
void VarkelUnzip::set_key_threads(unsigned count) {
    if (state == STATE_START) key_threads_ = count;
}
void VarkelUnzip::set_central_callback(int32_t (*fn)(void *, const varkel_central_entry *), void *user) {
    if (state != STATE_START) return;
    central_fn_ = fn;
    central_user_ = user;
}

const char *VarkelUnzip::entry_name() const { return filename; }
uint16_t VarkelUnzip::entry_method() const {
    if (UnzipInternals::is_aes(*this) && UnzipInternals::has_aes_field(*this)) return aes_->field.method;
    return UnzipInternals::header16(*this, local::kMethod);
}
uint16_t VarkelUnzip::entry_flags() const { return UnzipInternals::header16(*this, local::kFlags); }
int32_t VarkelUnzip::entry_encryption() const {
    if (UnzipInternals::is_aes(*this) && UnzipInternals::has_aes_field(*this))
        return aes::encryption_of(aes_->field.strength);
    return UnzipInternals::encrypted(*this) ? VARKEL_ENCRYPTION_TRADITIONAL : VARKEL_ENCRYPTION_NONE;
}
uint64_t VarkelUnzip::entry_header_offset() const { return header_offset; }
int64_t VarkelUnzip::entry_mtime() const {
    if (has_mtime_) return mtime_;
    DosHourCache hour = {mtime_hour_key_, mtime_hour_start_};
    int64_t t = hour.convert(entry_dos_date(), entry_dos_time());
    mtime_hour_key_ = hour.key;
    mtime_hour_start_ = hour.start;
    return t;
}
bool VarkelUnzip::entry_begun() const { return begun_; }

// ---- State machine ----

int32_t VarkelUnzip::data(const void *bytes, uint32_t length) {
    if (in_callback) return ZIP_ERR_FAILED;
    if (error != ZIP_OK) return error;
    if (length == 0) return ZIP_OK;
    if (bytes == nullptr) return ZIP_ERR_FAILED;
    if (check_wanted && directory == nullptr) {
        directory = DirectoryCheck::create(central_fn_, central_user_, utf8_names_);
        if (directory == nullptr) {
            error = ZIP_ERR_NOMEM;
            return error;
        }
    }
    int32_t rc = produce_input_data(bytes, length);
    if (rc != ZIP_OK) {
        error = rc;
        return rc;
    }
    return UnzipInternals::run(*this);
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
    case STATE_DATA_DESCRIPTOR: return state_data_descriptor();
    case STATE_SCAN_DATA: return state_scan_data();
    case STATE_AUTH_CODE: return state_auth_code();
    case STATE_SKIPALL: return state_skipall();
    }
    return state_skipall();
}

// With the central directory check on, a clean end also needs the check's
// word on the directory and the end records.
int32_t VarkelUnzip::close() {
    if (in_callback) return ZIP_ERR_FAILED;
    if (UnzipInternals::entry_open(state)) UnzipInternals::call_file_end(*this, ZIP_ERR_TRUNCATED);
    if (aes_ != nullptr) aes_->stream.reset();  // done with the hashing thread before it ends
    aes::KeysAhead::destroy(keys_ahead_);
    keys_ahead_ = nullptr;
    key_threads_ = 0;
    bool entries_ended = state == STATE_SKIPALL;
    state = STATE_SKIPALL;
    if (error != ZIP_OK) return error;
    if (entries_ended && directory != nullptr) {
        int32_t rc = directory->finish();
        if (rc != ZIP_OK) {
            error = rc;
            return rc;
        }
    }
    error = ZIP_ERR_FAILED;
    if (!entries_ended) return ZIP_ERR_TRUNCATED;
    closed_clean = true;
    return ZIP_OK;
}

int32_t VarkelUnzip::state_start() {
    state = STATE_FILE_SIGNATURE;
    return ZIP_OK;
}

// The archive must begin with a local header, or with the spanning marker
// and a local header: one segment of a split archive, whose offsets count
// the marker. A central header or an end record ends the entries (and
// starts the directory check). Anything else, the ZIP64 end record and a
// data descriptor included, is refused.
int32_t VarkelUnzip::state_file_signature() {
    uint8_t bytes[2 * kSignatureLength];
    int32_t rc = UnzipInternals::record(*this, kSignatureLength, bytes, Record::kPeek);
    if (rc != ZIP_OK) return rc;
    uint32_t signature = get32(bytes);
    if (offset == 0 && signature == kSpanningMarkerSig) {
        rc = UnzipInternals::record(*this, sizeof bytes, bytes, Record::kTake);
        if (rc != ZIP_OK) return rc;
        signature = get32(bytes + kSignatureLength);
        if (signature != kLocalFileHeaderSig) return ZIP_ERR_FORMAT;
    } else {
        UnzipInternals::record(*this, kSignatureLength, nullptr, Record::kTake);
    }
    if (signature == kLocalFileHeaderSig) {
        state = STATE_FILE_LOCAL_HEADER;
        return ZIP_OK;
    }
    if (signature == kCentralHeaderSig || signature == kEndOfCentralDirSig) {
        state = STATE_SKIPALL;
        return directory != nullptr ? directory->start(offset - kSignatureLength, signature) : ZIP_OK;
    }
    return ZIP_ERR_FORMAT;
}

int32_t VarkelUnzip::state_file_local_header() {
    int32_t rc = consume_input_data(local_header, local::kLength);
    if (rc != ZIP_OK) return rc;
    header_offset = offset - kSignatureLength - local::kLength;
    remaining = UnzipInternals::header32(*this, local::kUncompressedSize);
    compressed_size = UnzipInternals::header32(*this, local::kCompressedSize);
    UnzipInternals::forget_entry(*this);
    // Every name length the 16-bit field can state is read but 0. (The
    // writer's limit is lower: it leaves room for the extra fields.)
    if (UnzipInternals::header16(*this, local::kNameLength) == 0) return ZIP_ERR_FORMAT;
    state = STATE_FILENAME;
    return ZIP_OK;
}

// The name's block is taken once the whole name is queued; it is the same
// block from entry to entry, grown for a longer name. A NUL would
// cut the name short of what other tools see.
int32_t VarkelUnzip::state_filename() {
    uint16_t name_length = UnzipInternals::header16(*this, local::kNameLength);
    int32_t rc = UnzipInternals::record(*this, name_length, nullptr, Record::kPeek);
    if (rc != ZIP_OK) return rc;
    filename = UnzipInternals::name_block(*this, name_length);
    if (filename == nullptr) return ZIP_ERR_NOMEM;
    consume_input_data(filename, name_length);
    if (std::memchr(filename, 0, name_length) != nullptr) return ZIP_ERR_FORMAT;
    filename[name_length] = 0;
    bool has_extra = UnzipInternals::header16(*this, local::kExtraLength) != 0;
    state = has_extra ? STATE_EXTRA_FIELD : STATE_FILE_CONTENT;
    return ZIP_OK;
}

// The block is allocated only once the whole field is queued.
int32_t VarkelUnzip::state_extra_field() {
    uint16_t length = UnzipInternals::header16(*this, local::kExtraLength);
    int32_t rc = UnzipInternals::record(*this, length, nullptr, Record::kPeek);
    if (rc != ZIP_OK) return rc;
    uint8_t *field = static_cast<uint8_t *>(VK_MALLOC(length));
    if (field == nullptr) return ZIP_ERR_NOMEM;
    consume_input_data(field, length);
    rc = UnzipInternals::read_local_extras(*this, field, length);
    VK_FREE(field);
    if (rc == ZIP_OK) state = STATE_FILE_CONTENT;
    return rc;
}

// An encrypted entry is decrypted unless its data is only stepped over;
// finding the end of data of unknown size needs its plain bytes.
int32_t VarkelUnzip::state_file_content() {
    int32_t rc = UnzipInternals::settle_name(*this);
    if (rc == ZIP_OK) rc = UnzipInternals::check_entry(*this);
    if (rc != ZIP_OK) return rc;
    expected_crc = UnzipInternals::header32(*this, local::kCrc32);
    entry_size = remaining;
    if (passing_compressed_) {
        remaining = compressed_size;
        return UnzipInternals::begin_entry(*this);
    }
    rc = UnzipInternals::check_sizes(*this);
    if (rc != ZIP_OK) return rc;
    if (!UnzipInternals::encrypted(*this)) return UnzipInternals::begin_entry(*this);
    if (!UnzipInternals::steps_over_cipher(*this)) {
        if (password == nullptr) return ZIP_ERR_PASSWORD;
        // A build without AES refuses the entry, which entry_encryption()
        // names, before it begins.
        if (UnzipInternals::is_aes(*this) && !aes::available()) return ZIP_ERR_FAILED;
        if (!UnzipInternals::is_aes(*this)) init_keys();
    }
    state = STATE_FILE_CRYPT_HEADER;
    return ZIP_OK;
}

// The last plain byte of the header tells most wrong passwords before any
// data is delivered. Data that is only stepped over is not decrypted, and
// its header only passes, so that the entry begins where it would begin
// with the password.
//
// An AES entry's salt and verifier stand there instead; the verifier tells
// all but one wrong password in 65,536.
int32_t VarkelUnzip::state_file_crypt_header() {
    uint8_t header[kEncryptionHeaderLength > aes::kMaxPrefixLength ? kEncryptionHeaderLength
                                                                   : aes::kMaxPrefixLength];
    int32_t rc = consume_input_data(header, UnzipInternals::crypt_header_length(*this));
    if (rc != ZIP_OK) return rc;
    if (UnzipInternals::steps_over_cipher(*this)) return UnzipInternals::begin_entry(*this);
    if (UnzipInternals::is_aes(*this)) {
        aes::KeysAhead *ahead = UnzipInternals::keys_ahead(*this);
        if (ahead != nullptr) UnzipInternals::look_ahead(*this, *ahead);
        rc = aes_->stream.begin_decrypt(password, aes_->field.strength, header, ahead);
        return rc != ZIP_OK ? rc : UnzipInternals::begin_entry(*this);
    }
    uint8_t plain = 0;
    for (size_t i = 0; i < kEncryptionHeaderLength; ++i) plain = UnzipInternals::decrypt(*this, header[i]);
    if (plain != UnzipInternals::password_check_byte(*this)) return ZIP_ERR_PASSWORD;
    return UnzipInternals::begin_entry(*this);
}

// Walks the head chunk in place rather than taking bytes one by one; a
// used-up chunk is freed at once.
int32_t VarkelUnzip::state_file_data() {
    while (remaining != 0) {
        int32_t rc = UnzipInternals::record(*this, 1, nullptr, Record::kPeek);
        if (rc != ZIP_OK) return rc;
        InputBuffer *chunk = input_head;
        uint32_t available = chunk->length - chunk->consumed;
        uint32_t count = remaining < available ? uint32_t(remaining) : available;
        uint32_t taken = UnzipInternals::pass_data(*this, chunk->bytes + chunk->consumed, count, &rc);
        UnzipInternals::advance_head(*this, taken);
        if (rc != ZIP_OK) return rc;
        if (!UnzipInternals::delivers(*this) || deliver_runs) remaining -= taken;
    }
    return UnzipInternals::end_of_data(*this);
}

// The descriptor after data of a known size, in the first form whose sizes
// agree with it: signed or not; 8-byte sizes only after a ZIP64 field. The
// form is chosen by the sizes alone, so that names-only reading, which has
// no CRC-32 to compare, chooses the same; the CRC-32 is checked after.
int32_t VarkelUnzip::state_data_descriptor() {
    uint8_t bytes[descriptor::kLongest];
    size_t longest = kSignatureLength + (zip64_sizes ? descriptor::kLength64 : descriptor::kLength32);
    int32_t rc = UnzipInternals::record(*this, longest, bytes, Record::kPeek);
    if (rc != ZIP_OK) return rc;
    bool has_signature = get32(bytes) == kDataDescriptorSig;
    for (bool with_signature : {true, false}) {
        if (with_signature && !has_signature) continue;
        for (bool wide : {true, false}) {
            if (wide && !zip64_sizes) continue;
            Descriptor d = parse_descriptor(bytes, with_signature, wide);
            if (UnzipInternals::descriptor_sizes_agree(*this, d)) return UnzipInternals::accept_descriptor(*this, d);
        }
    }
    return UnzipInternals::fail_entry(*this, ZIP_ERR_FORMAT);
}

// Data up to the first signed descriptor that fits it (see
// descriptor_ends_data). Bytes before a possible signature are data for
// certain and pass at once; from a possible signature on, only the
// descriptor's length and the next signature are held back to decide.
int32_t VarkelUnzip::state_scan_data() {
    const size_t window = kSignatureLength + (zip64_sizes ? descriptor::kLength64 : descriptor::kLength32) +
                          kSignatureLength;
    for (;;) {
        int32_t rc = UnzipInternals::record(*this, 1, nullptr, Record::kPeek);
        if (rc != ZIP_OK) return rc;
        InputBuffer *chunk = input_head;
        uint8_t *bytes = chunk->bytes + chunk->consumed;
        uint32_t available = chunk->length - chunk->consumed;
        uint32_t count = uint32_t(find_signature_start(bytes, available));
        if (count == 0) {
            // A signature that may go on in later chunks: the bytes queued of
            // it decide first, so that no chunking holds back more than the
            // whole input would.
            uint8_t held[descriptor::kLongest + kSignatureLength];
            size_t start = queued < kSignatureLength ? size_t(queued) : kSignatureLength;
            UnzipInternals::record(*this, start, held, Record::kPeek);
            if (find_signature_start(held, start) == 0) {
                rc = UnzipInternals::record(*this, window, held, Record::kPeek);
                if (rc != ZIP_OK) return rc;
                Descriptor d = parse_descriptor(held, true, zip64_sizes);
                if (UnzipInternals::descriptor_ends_data(*this, held, d)) {
                    uint64_t uncompressed = zip64_sizes ? entry_size : uint32_t(entry_size);
                    if (d.uncompressed != uncompressed) return UnzipInternals::fail_entry(*this, ZIP_ERR_FORMAT);
                    return UnzipInternals::accept_descriptor(*this, d);
                }
            }
            count = 1;  // the signature's first byte is data
        }
        uint32_t taken = UnzipInternals::pass_data(*this, bytes, count, &rc);
        entry_size += taken;
        UnzipInternals::advance_head(*this, taken);
        if (rc != ZIP_OK) return rc;
    }
}

// Names only, the CRC-32 of data of a known size is not computed: its
// descriptor's sizes were checked, and that is all there is to check.
// A compressed entry stepped over ends with ZIP_ERR_METHOD, and reading goes
// on; names only, it ends like any other.
int32_t VarkelUnzip::file_data_complete() {
    CRC32_Final(&crc);
    bool crc_computed = (UnzipInternals::delivers(*this) || size_unknown) && UnzipInternals::crc_stored(*this);
    if (crc_computed && crc != expected_crc) return UnzipInternals::fail_entry(*this, ZIP_ERR_CRC);
    int32_t rc = UnzipInternals::record_entry(*this);
    if (rc != ZIP_OK) return UnzipInternals::fail_entry(*this, rc);
    if (passing_compressed_ && !names_only) {
        UnzipInternals::call_file_end(*this, ZIP_ERR_METHOD);
    } else {
        rc = UnzipInternals::call_file_end(*this, ZIP_OK);
        if (rc != ZIP_OK) return rc;
    }
    state = STATE_FILE_SIGNATURE;
    return ZIP_OK;
}

// The code after an AES entry's data: it must be that of the encrypted data
// (else ZIP_ERR_CRC: the data is not what was written), unless the data was
// only stepped over.
int32_t VarkelUnzip::state_auth_code() {
    uint8_t code[aes::kCodeLength];
    int32_t rc = UnzipInternals::record(*this, sizeof code, code, Record::kTake);
    if (rc != ZIP_OK) return rc;
    if (!UnzipInternals::steps_over_cipher(*this) && !aes_->stream.code_matches(code))
        return UnzipInternals::fail_entry(*this, ZIP_ERR_CRC);
    return UnzipInternals::end_of_data(*this);
}

// With the central directory check on, everything after the first central
// header goes to it; otherwise it is discarded.
int32_t VarkelUnzip::state_skipall() {
    if (directory == nullptr) {
        free_input_buffers();
        return ZIP_OK;
    }
    UnzipInternals::CallbackScope scope(*this);  // the check calls the central callback
    while (input_head != nullptr) {
        InputBuffer *chunk = input_head;
        uint32_t available = chunk->length - chunk->consumed;
        int32_t rc = directory->feed(chunk->bytes + chunk->consumed, available);
        UnzipInternals::advance_head(*this, available);
        if (rc != ZIP_OK) return rc;
    }
    return ZIP_OK;
}

}  // namespace varkel
