// The archive writer: stored entries, the central directory and the end
// records, appended to a stream that is never sought, read or flushed.
//
// Each entry is written whole when it is added: local header, name (CP437,
// or with UTF-8 names on UTF-8 where CP437 cannot hold it), Unicode Path
// field for a CP437 name, ZIP64 field where a size needs it, encryption
// header, data. The header carries the CRC-32 and size, so a source is read
// once for them and once more for the data (one that fits in the buffer is
// read only once). Its central directory header waits in a FileEntry until
// close().
//
// The first pass reads through the buffer rather than through a mapping of
// the file: a mapping saved no measurable time, and a file truncated by
// another process while mapped would end the host with SIGBUS.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>
#include <ctime>

#include "support.h"
#include "varkel.h"
#include "zip_aes.h"
#include "zip_format.h"

namespace varkel {

using namespace zipfmt;

// What an entry's central header will say, kept from its adding until
// close(); the headers themselves are built from it when they are written.
struct FileEntry {
    FileEntry *next;
    char *utf8_name;
    uint64_t local_header_offset;
    uint64_t uncompressed_size;
    uint32_t crc;
    uint32_t external_attributes;
    uint32_t exact_mtime;  // for the extended timestamp field, when has_exact_mtime
    uint16_t flags;
    uint16_t dos_time;
    uint16_t dos_date;
    bool has_exact_mtime;
    bool aes;  // AES-256: method 99 and the 0x9901 field
};

namespace {

constexpr size_t kBufferSize = 0x10000;

// Longest ZIP64 fields we ever write: both sizes in a local header; both
// sizes and the offset in a central header.
constexpr size_t kMaxLocalZip64Length = kExtraHeaderLength + 2 * 8;
constexpr size_t kMaxCentralZip64Length = kExtraHeaderLength + 3 * 8;
// The longest UTF-8 name the writer takes: its Unicode Path field, with any
// ZIP64 field beside it, fits the 16-bit extra field length of both
// headers. Its CP437 form is never longer, so it fits the name length too.
constexpr size_t kMaxWriterNameLength = kMax16 - kUnicodePathHeadLength - kMaxCentralZip64Length;
// With exact times on, the extended timestamp field stands beside them.
constexpr size_t kMaxExactTimesNameLength = kMaxWriterNameLength - kTimestampMtimeFieldLength;
static_assert(kMaxCentralZip64Length >= kMaxLocalZip64Length, "central field is the larger");

// A name as a header's name field holds it: CP437, or the UTF-8 name itself.
struct HeaderName {
    char *cp437 = nullptr;  // owned
    const char *bytes = nullptr;
    size_t length = 0;
    bool utf8 = false;  // the field holds UTF-8, flag bit 11

    HeaderName() = default;
    HeaderName(const HeaderName &) = delete;
    HeaderName &operator=(const HeaderName &) = delete;
    ~HeaderName() { release(); }
    // Done with: the local header is written (close() makes the name anew).
    void release() {
        VK_FREE(cp437);
        cp437 = nullptr;
        bytes = nullptr;
    }
};

// Chooses the name field for `utf8_name`: its CP437 form ("_" for what
// CP437 lacks), or with `utf8_names` the UTF-8 name itself where CP437 does
// not hold it exactly. A name that is not valid UTF-8 gives ZIP_ERR_FAILED.
int32_t choose_header_name(const char *utf8_name, bool utf8_names, HeaderName *out) {
    out->cp437 = VK_STRDUP(utf8_name);
    if (out->cp437 == nullptr) return ZIP_ERR_NOMEM;
    int lacking = ConvertStringFromUTF8ToCP437_With_Fallback(out->cp437, '_');
    if (lacking < 0) return ZIP_ERR_FAILED;
    out->utf8 = utf8_names && lacking > 0;
    out->bytes = out->utf8 ? utf8_name : out->cp437;
    out->length = std::strlen(out->bytes);
    return ZIP_OK;
}

struct DosTime {
    uint16_t time = 0;
    uint16_t date = 0;
};

DosTime pack_dos_time(int year, int month, int day, int hour, int minute, int second) {
    DosTime dos;
    dos.time = uint16_t(second >> 1 | minute << 5 | hour << 11);
    dos.date = uint16_t(day | month << 5 | (year - kDosEpochYear) << 9);
    return dos;
}

// 1 January 1980 and 31 December 2107, 23:59:58: the first and the last
// moment a DOS time can say.
const DosTime kEarliestDosTime = pack_dos_time(kDosEpochYear, 1, 1, 0, 0, 0);
const DosTime kLatestDosTime = pack_dos_time(kDosLastYear, 12, 31, 23, 59, 58);

// So many seconds from the epoch lie beyond DOS times in every time zone;
// the bound also keeps the rounding below from overflowing.
static_assert(sizeof(time_t) == 8, "a 64-bit time_t (_TIME_BITS=64) keeps times after 2038");
constexpr int64_t kBeyondDosTimes = int64_t(1) << 40;

// Rounded up to even seconds, as DOS times count in steps of two.
time_t round_up_even(time_t t) { return (t + 1) & ~time_t(1); }

// The local DOS time of `seconds` since the epoch; a time before 1980 gives
// the earliest DOS time, one after 2107 the latest.
DosTime dos_time_of(int64_t seconds) {
    if (seconds > kBeyondDosTimes) return kLatestDosTime;
    if (seconds < -kBeyondDosTimes) return kEarliestDosTime;
    time_t t = round_up_even(time_t(seconds));
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        t = round_up_even(time(nullptr));
        if (localtime_r(&t, &tm) == nullptr) return DosTime{};
    }
    int year = tm.tm_year + 1900;
    if (year < kDosEpochYear) return kEarliestDosTime;
    if (year > kDosLastYear) return kLatestDosTime;
    return pack_dos_time(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The extended timestamp field holds 32 bits, which some readers take as
// signed and others as unsigned. Only the times both readings agree on, from
// 1970 to 19 January 2038, are written there; an entry of any other time
// keeps its DOS time alone, rather than a field that readers read two ways.
bool fits_timestamp_field(int64_t seconds) { return seconds >= 0 && seconds <= INT32_MAX; }

// External attributes: the fixed ones, or with `store_modes` the file type
// and the permission bits of `mode`. The type is a directory's, a symbolic
// link's when `mode` says so (the entry's data is then the link's target),
// else a regular file's.
uint32_t external_attributes(bool store_modes, bool is_dir, uint32_t mode) {
    if (!store_modes) return is_dir ? kExternalAttrDirectory : kExternalAttrFile;
    uint32_t type = is_dir ? kUnixTypeDirectory
                    : (mode & kUnixTypeMask) == kUnixTypeLink ? kUnixTypeLink
                                                              : kUnixTypeFile;
    return (type | (mode & kUnixPermissionBits)) << kUnixModeShift;
}

// What follows the fixed part of a local or central header: the name, the
// Unicode Path field, and the ZIP64 field of the values that do not fit
// their 32-bit fields. A name stored in UTF-8 (flag bit 11) has no Unicode
// Path field: it would only repeat the name, and Python's zipfile, unzip,
// 7zz and bsdtar show the same names without it.
struct HeaderTail {
    const HeaderName &name;
    const char *utf8_name;
    size_t utf8_length;
    bool unicode_path;
    uint64_t zip64_values[3];
    size_t zip64_count = 0;
    bool has_mtime;
    uint32_t mtime;
    bool aes_field;

    HeaderTail(const HeaderName &header_name, const FileEntry &entry)
        : name(header_name),
          utf8_name(entry.utf8_name),
          utf8_length(std::strlen(entry.utf8_name)),
          unicode_path(!header_name.utf8),
          has_mtime(entry.has_exact_mtime),
          mtime(entry.exact_mtime),
          aes_field(entry.aes) {}

    void add_if_zip64(uint64_t value) {
        if (needs_zip64(value)) zip64_values[zip64_count++] = value;
    }
    size_t zip64_length() const { return zip64_count == 0 ? 0 : kExtraHeaderLength + 8 * zip64_count; }
    uint16_t extra_length() const {
        return uint16_t((unicode_path ? kUnicodePathHeadLength + utf8_length : 0) + zip64_length() +
                        (has_mtime ? kTimestampMtimeFieldLength : 0) + (aes_field ? aes::kFieldLength : 0));
    }
};

// Source of an entry's data and what its headers say about it.
struct EntrySource {
    FILE *stream = nullptr;  // null for a directory
    DosTime dos;
    bool has_exact_mtime = false;  // the extended timestamp field is written
    uint32_t exact_mtime = 0;
    uint32_t external_attributes = 0;

    void set_mtime(int64_t seconds, bool exact_times) {
        dos = dos_time_of(seconds);
        has_exact_mtime = exact_times && fits_timestamp_field(seconds);
        exact_mtime = uint32_t(seconds);
    }
    bool size_known = false;  // a regular file's status gave the size from the stream's position
    uint64_t size = 0;
};

// The bytes a regular file holds from the stream's position on, as its
// status says, which an AES entry's header takes without a first pass.
void size_from_status(EntrySource *source, const struct stat64 &st) {
    off_t at = ftello(source->stream);
    if (!S_ISREG(st.st_mode) || at < 0 || at > st.st_size) return;
    source->size_known = true;
    source->size = uint64_t(st.st_size - at);
}

// Source file contents as the first pass saw them.
struct FirstPass {
    uint64_t size = 0;
    uint32_t crc = 0;
    bool whole_in_buffer = true;  // the buffer holds every byte: no second pass
    bool crc_known = true;        // false: no first pass, the size from the status
};

// Reads from the stream's position to its end for size and CRC-32, then
// seeks back to that position for the second pass, unless the buffer holds
// every byte.
int32_t read_first_pass(FILE *src, uint8_t *buffer, FirstPass *pass) {
    off_t start = ftello(src);  // -1 where the stream cannot seek
    uint32_t crc;
    CRC32_Init(&crc);
    size_t got;
    do {
        got = fread(buffer, 1, kBufferSize, src);
        CRC32_UpdateBytes(&crc, buffer, got);
        pass->size += got;
    } while (got == kBufferSize);
    CRC32_Final(&crc);
    pass->crc = crc;
    if (ferror(src)) return ZIP_ERR_OPEN;
    pass->whole_in_buffer = pass->size <= kBufferSize;
    if (!pass->whole_in_buffer && (start < 0 || fseeko(src, start, SEEK_SET) != 0)) return ZIP_ERR_OPEN;
    return ZIP_OK;
}

}  // namespace

// Helpers that need the writer's fields.
struct ZipWriterInternals {
    // What an add or close meets once the writer can no longer write a sound
    // archive: the first failed write or allocation, latched, or after
    // close() ZIP_ERR_FAILED. ZIP_OK while it can go on.
    static int32_t refusal(const VarkelZip &zip) {
        if (zip.failure_ != ZIP_OK) return zip.failure_;
        return zip.closed_ ? ZIP_ERR_FAILED : ZIP_OK;
    }

    // Latches a failed write, which leaves a record cut short in the stream,
    // and a failed allocation, after which the entries that should follow
    // would be missing or (without the password's copy) not encrypted.
    // Other failures leave the archive sound: the entry is just not listed.
    static int32_t latch(VarkelZip &zip, int32_t rc) {
        if ((rc == ZIP_ERR_WRITE || rc == ZIP_ERR_NOMEM) && zip.failure_ == ZIP_OK) zip.failure_ = rc;
        return rc;
    }

    static void encrypt(VarkelZip &zip, uint8_t *bytes, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            uint8_t plain = bytes[i];
            bytes[i] = plain ^ zip.decrypt_byte();
            zip.update_keys(plain);
        }
    }

    static bool uses_aes(const VarkelZip &zip) {
        return zip.password != nullptr && zip.encryption_ == VARKEL_ENCRYPTION_AES256;
    }

    // An AES entry's keys: derived here, or by the threads of
    // set_key_threads, started for the current password.
    static int32_t begin_aes(VarkelZip &zip, aes::Stream &cipher, uint8_t *prefix) {
        if (zip.keys_ahead_ != nullptr && !zip.keys_ahead_->serves(zip.password)) zip.end_key_threads();
        if (zip.keys_ahead_ == nullptr && zip.key_threads_ != 0)
            zip.keys_ahead_ = aes::KeysAhead::create(zip.password, zip.key_threads_);
        if (zip.keys_ahead_ == nullptr) return cipher.begin_encrypt(zip.password, prefix);
        return cipher.begin_encrypt(*zip.keys_ahead_, prefix);
    }

    // The name checks of every add: length, UTF-8, and the name field.
    static int32_t prepare_name(const VarkelZip &zip, const char *utf8_name, HeaderName *name) {
        size_t longest = zip.exact_times_ ? kMaxExactTimesNameLength : kMaxWriterNameLength;
        if (uses_aes(zip)) longest -= aes::kFieldLength;
        if (std::strlen(utf8_name) > longest) return ZIP_ERR_FAILED;
        return choose_header_name(utf8_name, zip.utf8_names_, name);
    }

    // The header's random bytes come first, so that an entry that cannot
    // have them fails before anything is read or written.
    static bool draw_encryption_random(uint8_t *header) {
        return tavix_random_fill(header, kEncryptionHeaderLength - 1);
    }

    static void finish_encryption_header(VarkelZip &zip, uint32_t crc, uint8_t *header) {
        zip.init_keys();
        header[kEncryptionHeaderLength - 1] = uint8_t(crc >> 24);
        encrypt(zip, header, kEncryptionHeaderLength);
    }

    // Second pass: writes exactly `size` bytes, the file's as far as it still
    // has them and zeros after that, so the record stays as long as its header
    // says. The CRC-32 of what was written must match the first pass; without
    // one, the source must end where its status said. An AES entry's data
    // goes through `cipher`, and its code follows.
    static int32_t copy_file_data(VarkelZip &zip, FILE *src, const FirstPass &pass, bool encrypted,
                                  aes::Stream *cipher, uint8_t *buffer) {
        uint32_t crc;
        CRC32_Init(&crc);
        bool read_failed = false, cut_short = false;
        uint64_t left = pass.size;
        while (left != 0) {
            size_t want = left < kBufferSize ? size_t(left) : kBufferSize;
            size_t got = pass.whole_in_buffer ? want : (read_failed ? 0 : fread(buffer, 1, want, src));
            if (got < want) {
                if (ferror(src)) read_failed = true;
                cut_short = true;
                std::memset(buffer + got, 0, want - got);
            }
            if (pass.crc_known) CRC32_UpdateBytes(&crc, buffer, want);
            int32_t rc = ZIP_OK;
            if (cipher != nullptr) rc = cipher->encrypt(buffer, want);
            else if (encrypted) encrypt(zip, buffer, want);
            if (rc == ZIP_OK) rc = zip.write_bytes(buffer, want);
            if (rc != ZIP_OK) return rc;
            left -= want;
        }
        if (cipher != nullptr) {
            uint8_t code[aes::kCodeLength];
            int32_t rc = cipher->finish(code);
            if (rc == ZIP_OK) rc = zip.write_bytes(code, sizeof code);
            if (rc != ZIP_OK) return rc;
        }
        CRC32_Final(&crc);
        if (read_failed) return ZIP_ERR_OPEN;
        if (!pass.crc_known) return cut_short || fgetc(src) != EOF ? ZIP_ERR_CRC : ZIP_OK;
        return crc == pass.crc ? ZIP_OK : ZIP_ERR_CRC;
    }

    // One header: signature, its fixed part, then the name and extra fields.
    static int32_t write_header(VarkelZip &zip, uint32_t signature, const uint8_t *fixed, size_t fixed_length,
                                const HeaderTail &tail) {
        int32_t rc = zip.write_signature(signature);
        if (rc == ZIP_OK) rc = zip.write_bytes(fixed, fixed_length);
        if (rc == ZIP_OK) rc = zip.write_bytes(tail.name.bytes, tail.name.length);
        if (rc == ZIP_OK && tail.unicode_path) {
            uint8_t head[kUnicodePathHeadLength];
            FieldWriter(head)
                .u16(kUnicodePathExtraId)
                .u16(uint16_t(kUnicodePathPrefixLength + tail.utf8_length))
                .u8(kUnicodePathVersion)
                .u32(name_crc32(tail.name.bytes, tail.name.length));
            rc = zip.write_bytes(head, sizeof head);
            if (rc == ZIP_OK) rc = zip.write_bytes(tail.utf8_name, tail.utf8_length);
        }
        if (rc == ZIP_OK && tail.zip64_count != 0) {
            uint8_t zip64[kMaxCentralZip64Length];
            FieldWriter w(zip64);
            w.u16(kZip64ExtraId).u16(uint16_t(8 * tail.zip64_count));
            for (size_t i = 0; i < tail.zip64_count; ++i) w.u64(tail.zip64_values[i]);
            rc = zip.write_bytes(zip64, w.length());
        }
        if (rc == ZIP_OK && tail.has_mtime) {
            uint8_t field[kTimestampMtimeFieldLength];
            FieldWriter(field)
                .u16(kExtendedTimestampId)
                .u16(uint16_t(kTimestampMtimeLength))
                .u8(kTimestampHasMtime)
                .u32(tail.mtime);
            rc = zip.write_bytes(field, sizeof field);
        }
        if (rc == ZIP_OK && tail.aes_field) {
            uint8_t field[aes::kFieldLength];
            aes::write_field(field);
            rc = zip.write_bytes(field, sizeof field);
        }
        return rc;
    }

    // What stands before and after an entry's data: the encryption header,
    // or an AES entry's salt, verifier and code.
    static uint64_t cipher_overhead(bool encrypted, bool aes) {
        if (aes) return aes::overhead(aes::kStrength256);
        return encrypted ? kEncryptionHeaderLength : 0;
    }

    static uint64_t compressed_size(const FileEntry &entry) {
        bool encrypted = is_encrypted(entry.flags);
        return entry.uncompressed_size + cipher_overhead(encrypted, entry.aes);
    }

    // The fields the local and the central header share, in their order,
    // from version needed to extra field length.
    static FieldWriter &shared_fields(FieldWriter &w, const FileEntry &entry, const HeaderTail &tail) {
        return w.u16(entry.aes ? aes::kVersionNeeded : kVersionNeeded)
            .u16(entry.flags)
            .u16(entry.aes ? aes::kMethodAes : kMethodStored)
            .u16(entry.dos_time)
            .u16(entry.dos_date)
            .u32(entry.crc)
            .u32(fit32(compressed_size(entry)))
            .u32(fit32(entry.uncompressed_size))
            .u16(uint16_t(tail.name.length))
            .u16(tail.extra_length());
    }

    // The local record up to the data.
    static int32_t write_local_header(VarkelZip &zip, const FileEntry &entry, const HeaderName &name,
                                      const uint8_t *encryption_header, size_t encryption_header_length) {
        HeaderTail tail(name, entry);
        tail.add_if_zip64(entry.uncompressed_size);
        tail.add_if_zip64(compressed_size(entry));
        uint8_t header[local::kLength];
        FieldWriter w(header);
        int32_t rc = write_header(zip, kLocalFileHeaderSig, header, shared_fields(w, entry, tail).length(), tail);
        if (rc == ZIP_OK && encryption_header != nullptr)
            rc = zip.write_bytes(encryption_header, encryption_header_length);
        return rc;
    }

    // The entry's record from what the first pass found.
    static void fill_entry(VarkelZip &zip, FileEntry *entry, const HeaderName &name, const EntrySource &source,
                           const FirstPass &pass) {
        bool encrypted = zip.password != nullptr;
        entry->flags = uint16_t((encrypted ? kFlagEncrypted : 0) | (name.utf8 ? kFlagUtf8Name : 0));
        entry->dos_time = source.dos.time;
        entry->dos_date = source.dos.date;
        entry->aes = uses_aes(zip);
        entry->crc = entry->aes ? 0 : pass.crc;  // AE-2: the code checks the data
        entry->external_attributes = source.external_attributes;
        entry->local_header_offset = zip.bytes_written;
        entry->uncompressed_size = pass.size;
        entry->has_exact_mtime = source.has_exact_mtime;
        entry->exact_mtime = source.exact_mtime;
    }

    // Writes one entry whole and hands back its record, not yet listed.
    static int32_t add_entry(VarkelZip &zip, const char *utf8_name, HeaderName &name,
                             const EntrySource &source, FileEntry **out) {
        bool encrypted = zip.password != nullptr;
        bool aes = uses_aes(zip);
        uint8_t encryption_header[kEncryptionHeaderLength > aes::kMaxPrefixLength ? kEncryptionHeaderLength
                                                                                   : aes::kMaxPrefixLength];
        aes::Stream cipher;
        if (aes) {
            int32_t rc = begin_aes(zip, cipher, encryption_header);
            if (rc != ZIP_OK) return rc;
        } else if (encrypted && !draw_encryption_random(encryption_header)) {
            return ZIP_ERR_FAILED;
        }
        uint8_t buffer[kBufferSize];
        FirstPass pass;
        if (aes && source.size_known) {
            pass.size = source.size;  // one pass: AE-2 needs no CRC-32
            pass.whole_in_buffer = false;
            pass.crc_known = false;
        } else if (source.stream != nullptr) {
            int32_t rc = read_first_pass(source.stream, buffer, &pass);
            if (rc != ZIP_OK) return rc;
        }
        FileEntry *entry = static_cast<FileEntry *>(VK_CALLOC(1, sizeof(FileEntry)));
        if (entry == nullptr) return ZIP_ERR_NOMEM;
        entry->utf8_name = VK_STRDUP(utf8_name);
        if (entry->utf8_name == nullptr) {
            VK_FREE(entry);
            return ZIP_ERR_NOMEM;
        }
        fill_entry(zip, entry, name, source, pass);
        if (encrypted && !aes) finish_encryption_header(zip, pass.crc, encryption_header);

        size_t header_length = aes ? aes::prefix_length(aes::kStrength256) : kEncryptionHeaderLength;
        int32_t rc = write_local_header(zip, *entry, name, encrypted ? encryption_header : nullptr, header_length);
        name.release();
        if (rc == ZIP_OK && (source.stream != nullptr || aes))
            rc = copy_file_data(zip, source.stream, pass, encrypted, aes ? &cipher : nullptr, buffer);
        if (rc != ZIP_OK) {
            VK_FREE(entry->utf8_name);
            VK_FREE(entry);
            return rc;
        }
        *out = entry;
        return ZIP_OK;
    }

    // add_entry, and the record listed when every byte is written.
    static int32_t add_listed(VarkelZip &zip, const char *utf8_name, HeaderName &name,
                              const EntrySource &source) {
        FileEntry *entry = nullptr;
        int32_t rc = add_entry(zip, utf8_name, name, source, &entry);
        if (rc != ZIP_OK) return rc;
        if (zip.files == nullptr) zip.files = entry;
        else zip.files_tail->next = entry;
        zip.files_tail = entry;
        return ZIP_OK;
    }

    static int32_t write_central_header(VarkelZip &zip, const FileEntry &entry) {
        HeaderName name;
        int32_t rc = choose_header_name(entry.utf8_name, (entry.flags & kFlagUtf8Name) != 0, &name);
        if (rc != ZIP_OK) return rc;
        HeaderTail tail(name, entry);
        tail.add_if_zip64(entry.uncompressed_size);
        tail.add_if_zip64(compressed_size(entry));
        tail.add_if_zip64(entry.local_header_offset);
        uint8_t header[central::kLength];
        FieldWriter w(header);
        w.u16(kVersionMadeBy);
        shared_fields(w, entry, tail)
            .u16(0)  // comment length
            .u16(0)  // disk number start
            .u16(0)  // internal attributes
            .u32(entry.external_attributes)
            .u32(fit32(entry.local_header_offset));
        return write_header(zip, kCentralHeaderSig, header, w.length(), tail);
    }

    // Path entries: a file's contents from `path`, a directory's time.
    static int32_t add_path(VarkelZip &zip, bool is_dir, const char *path, const char *name) {
        if (path == nullptr) return ZIP_ERR_FAILED;
        const char *utf8_name = name != nullptr ? name : path;
        HeaderName header_name;
        int32_t rc = prepare_name(zip, utf8_name, &header_name);
        if (rc != ZIP_OK) return rc;
        EntrySource source;
        struct stat64 st;
        bool have_status;
        if (is_dir) {
            have_status = stat64(path, &st) == 0;
        } else {
            source.stream = fopen64(path, "rbe");
            if (source.stream == nullptr) return ZIP_ERR_OPEN;
            // Every read fills our own buffer: stdio's would only add a copy.
            setvbuf(source.stream, nullptr, _IONBF, 0);
            // The status of the file opened, not of whatever the path names now.
            have_status = fstat64(fileno(source.stream), &st) == 0;
            if (have_status) size_from_status(&source, st);
        }
        uint32_t fixed = is_dir ? kExternalAttrDirectory : kExternalAttrFile;
        uint32_t mode = have_status ? uint32_t(st.st_mode) : fixed >> kUnixModeShift;
        if (have_status) source.set_mtime(st.st_mtime, zip.exact_times_);
        source.external_attributes = external_attributes(zip.store_modes_, is_dir, mode);
        rc = add_listed(zip, utf8_name, header_name, source);
        if (source.stream != nullptr) fclose(source.stream);
        return rc;
    }

    static int32_t add_open_stream(VarkelZip &zip, FILE *stream, const char *name, int64_t mtime, uint32_t mode) {
        if (stream == nullptr || name == nullptr) return ZIP_ERR_FAILED;
        HeaderName header_name;
        int32_t rc = prepare_name(zip, name, &header_name);
        if (rc != ZIP_OK) return rc;
        EntrySource source;
        source.stream = stream;
        struct stat64 st;
        if (fileno(stream) >= 0 && fstat64(fileno(stream), &st) == 0) size_from_status(&source, st);
        source.set_mtime(mtime, zip.exact_times_);
        source.external_attributes = external_attributes(zip.store_modes_, false, mode);
        return add_listed(zip, name, header_name, source);
    }

    // One central header per listed entry, then the end records.
    static int32_t write_central_directory(VarkelZip &zip) {
        uint64_t start = zip.bytes_written;
        uint64_t entries = 0;
        for (FileEntry *entry = zip.files; entry != nullptr; entry = entry->next) {
            int32_t rc = write_central_header(zip, *entry);
            if (rc != ZIP_OK) return rc;
            ++entries;
        }
        return write_end_records(zip, entries, start, zip.bytes_written - start);
    }

    // ZIP64 end of central directory record, its locator and the end of
    // central directory record, for `entries` headers of `size` bytes at
    // `start`.
    static int32_t write_end_records(VarkelZip &zip, uint64_t entries, uint64_t start, uint64_t size) {
        uint64_t zip64_end_offset = zip.bytes_written;
        uint8_t record[zip64_end::kLength - kSignatureLength];
        size_t length = FieldWriter(record)
                            .u64(zip64_end::kRecordSize)
                            .u16(kVersionMadeBy)
                            .u16(kVersionNeeded)
                            .u32(0)  // this disk
                            .u32(0)  // disk with the central directory
                            .u64(entries)
                            .u64(entries)
                            .u64(size)
                            .u64(start)
                            .length();
        int32_t rc = zip.write_signature(kZip64EndOfCentralDirSig);
        if (rc == ZIP_OK) rc = zip.write_bytes(record, length);
        if (rc != ZIP_OK) return rc;

        length = FieldWriter(record)
                     .u32(0)  // disk with the ZIP64 end record
                     .u64(zip64_end_offset)
                     .u32(1)  // total disks
                     .length();
        rc = zip.write_signature(kZip64LocatorSig);
        if (rc == ZIP_OK) rc = zip.write_bytes(record, length);
        if (rc != ZIP_OK) return rc;

        // A count that does not fit 16 bits is given as 0xFFFF here; the ZIP64
        // record above holds it.
        uint16_t count16 = entries > kMax16 ? kMax16 : uint16_t(entries);
        length = FieldWriter(record)
                     .u16(0)  // this disk
                     .u16(0)  // disk with the central directory
                     .u16(count16)
                     .u16(count16)
                     .u32(fit32(size))
                     .u32(fit32(start))
                     .u16(0)  // comment length
                     .length();
        rc = zip.write_signature(kEndOfCentralDirSig);
        if (rc == ZIP_OK) rc = zip.write_bytes(record, length);
        return rc;
    }
};

VarkelZip::VarkelZip(FILE *stream) : fp(stream), files(nullptr), files_tail(nullptr) {}

VarkelZip::~VarkelZip() {
    end_key_threads();
    free_files();
}

void VarkelZip::end_key_threads() {
    aes::KeysAhead::destroy(keys_ahead_);
    keys_ahead_ = nullptr;
}

void VarkelZip::set_key_threads(unsigned count) {
    end_key_threads();
    key_threads_ = count;
}

// Every byte that reached the stream is counted, also those of a short write,
// so that the offsets of entries added after a failed one stay true.
int32_t VarkelZip::write_bytes(const void *bytes, size_t length) {
    if (length == 0) return ZIP_OK;
    size_t written = fwrite(bytes, 1, length, fp);
    bytes_written += written;
    return written == length ? ZIP_OK : ZIP_ERR_WRITE;
}

int32_t VarkelZip::write_signature(uint32_t signature) {
    uint8_t bytes[kSignatureLength];
    put32(bytes, signature);
    return write_bytes(bytes, sizeof bytes);
}

void VarkelZip::free_files() {
    while (files != nullptr) {
        FileEntry *head = files;
        files = head->next;
        VK_FREE(head->utf8_name);
        VK_FREE(head);
    }
    files_tail = nullptr;
}

int32_t VarkelZip::add(bool is_dir, const char *path, const char *name) {
    if (int32_t refused = ZipWriterInternals::refusal(*this)) return refused;
    return ZipWriterInternals::latch(*this, ZipWriterInternals::add_path(*this, is_dir, path, name));
}

int32_t VarkelZip::add_stream(FILE *stream, const char *name, int64_t mtime, uint32_t mode) {
    if (int32_t refused = ZipWriterInternals::refusal(*this)) return refused;
    return ZipWriterInternals::latch(*this, ZipWriterInternals::add_open_stream(*this, stream, name, mtime, mode));
}

int32_t VarkelZip::add_file(const char *path, const char *name) { return add(false, path, name); }

int32_t VarkelZip::add_dir(const char *path, const char *name) {
    if (int32_t refused = ZipWriterInternals::refusal(*this)) return refused;
    if (path == nullptr) return ZIP_ERR_FAILED;
    const char *base = name != nullptr ? name : path;
    char *with_slash = nullptr;
    if (!cstr_ends_with(base, "/")) {
        cstr_asprintf(&with_slash, "%s/", base);
        if (with_slash == nullptr) return ZIP_ERR_FAILED;
    }
    int32_t rc;
    if (name != nullptr) rc = add(true, path, with_slash != nullptr ? with_slash : name);
    else rc = add(true, with_slash != nullptr ? with_slash : path, nullptr);
    VK_FREE(with_slash);
    return rc;
}

// The first close ends the writer whatever its result: the list is freed,
// the password removed, and from then on every close returns that result
// and writes nothing. A failure latched before it is its result, and then
// it writes nothing at all, since a central directory after a record cut
// short would describe an archive that readers take apart two ways.
int32_t VarkelZip::close() {
    end_key_threads();
    set_password(nullptr);
    bool first = !closed_;
    closed_ = true;
    if (!first || failure_ != ZIP_OK) {
        free_files();
        return failure_;
    }
    int32_t rc = ZipWriterInternals::write_central_directory(*this);
    free_files();
    return ZipWriterInternals::latch(*this, rc);
}

int32_t VarkelZip::set_password(const char *new_password) {
    return ZipWriterInternals::latch(*this, Varkel::set_password(new_password));
}

void VarkelZip::set_store_modes(bool on) { store_modes_ = on; }
void VarkelZip::set_utf8_names(bool on) { utf8_names_ = on; }
void VarkelZip::set_exact_times(bool on) { exact_times_ = on; }

int32_t VarkelZip::set_encryption(int32_t method) {
    bool aes = method == VARKEL_ENCRYPTION_AES256 && aes::available();
    if (method != VARKEL_ENCRYPTION_TRADITIONAL && !aes) return ZIP_ERR_FAILED;
    encryption_ = method;
    return ZIP_OK;
}

}  // namespace varkel
