// The archive writer: stored entries, the central directory and the end
// records, appended to a stream that is never sought, read or flushed.
//
// Each entry is written whole when it is added: local header, CP437 name,
// Unicode Path field, ZIP64 field where a size needs it, encryption header,
// data. The header carries the CRC-32 and size, so a file is read once for
// them and once more for the data (a file that fits in the buffer is read
// only once). Its central directory header waits in a FileEntry until close().
#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "support.h"
#include "varkel.h"
#include "zip_format.h"

namespace varkel {

using namespace zipfmt;

struct FileEntry {
    FileEntry *next;
    uint8_t central_header[central::kLength];  // after its signature
    char *utf8_name;
    uint64_t local_header_offset;
    uint64_t uncompressed_size;
};

namespace {

constexpr size_t kBufferSize = 0x10000;

// Longest ZIP64 fields we ever write: both sizes in a local header; both
// sizes and the offset in a central header.
constexpr size_t kMaxLocalZip64Length = kExtraHeaderLength + 2 * 8;
constexpr size_t kMaxCentralZip64Length = kExtraHeaderLength + 3 * 8;
// The longest UTF-8 name whose Unicode Path field, with any ZIP64 field
// beside it, fits the 16-bit extra field length of both headers. Its CP437
// form is never longer, so it fits the name length too.
constexpr size_t kMaxNameLength = kMax16 - kUnicodePathHeadLength - kMaxCentralZip64Length;
static_assert(kMaxCentralZip64Length >= kMaxLocalZip64Length, "central field is the larger");

// A heap copy of a UTF-8 name converted to CP437, or null without memory.
char *make_cp437_name(const char *utf8_name) {
    char *copy = VK_STRDUP(utf8_name);
    if (copy != nullptr) ConvertStringFromUTF8ToCP437_With_Fallback(copy, '_');
    return copy;
}

struct DosTime {
    uint16_t time = 0;
    uint16_t date = 0;
};

// Rounded up to even seconds, as DOS times count in steps of two.
time_t round_up_even(time_t t) { return (t + 1) & ~time_t(1); }

DosTime dos_time_of(const char *path) {
    DosTime dos;
    struct stat64 st;
    if (stat64(path, &st) != 0) return dos;
    time_t t = round_up_even(st.st_mtime);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        t = round_up_even(time(nullptr));
        if (localtime_r(&t, &tm) == nullptr) return dos;
    }
    if (tm.tm_year <= 79) {
        dos.date = kDosDateEpoch;
        return dos;
    }
    dos.time = uint16_t(tm.tm_sec >> 1 | tm.tm_min << 5 | tm.tm_hour << 11);
    dos.date = uint16_t(tm.tm_mday | (tm.tm_mon + 1) << 5 | (tm.tm_year - 80) << 9);
    return dos;
}

// Builds the ZIP64 extra field of the given values (the ones that did not fit
// their 32-bit fields) and returns its length, 0 when there are none.
size_t build_zip64_field(uint8_t *out, const uint64_t *values, size_t count) {
    if (count == 0) return 0;
    FieldWriter w(out);
    w.u16(kZip64ExtraId).u16(uint16_t(8 * count));
    for (size_t i = 0; i < count; ++i) w.u64(values[i]);
    return w.length();
}

// The opening of a Unicode Path field for a UTF-8 name of `utf8_length`
// bytes whose header name (CP437) has the CRC-32 `name_crc`.
void build_unicode_path_head(uint8_t *out, size_t utf8_length, uint32_t name_crc) {
    FieldWriter(out)
        .u16(kUnicodePathExtraId)
        .u16(uint16_t(kUnicodePathPrefixLength + utf8_length))
        .u8(kUnicodePathVersion)
        .u32(name_crc);
}

// Source file contents as the first pass saw them.
struct FirstPass {
    uint64_t size = 0;
    uint32_t crc = 0;
    bool whole_in_buffer = true;  // the buffer holds every byte: no second pass
};

int32_t read_first_pass(FILE *src, uint8_t *buffer, FirstPass *pass) {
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
    if (!pass->whole_in_buffer && fseek(src, 0, SEEK_SET) != 0) return ZIP_ERR_OPEN;
    return ZIP_OK;
}

}  // namespace

// Helpers that need the writer's fields.
struct ZipWriterInternals {
    static void encrypt(VarkelZip &zip, uint8_t *bytes, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            uint8_t plain = bytes[i];
            bytes[i] = plain ^ zip.decrypt_byte();
            zip.update_keys(plain);
        }
    }

    static void build_encryption_header(VarkelZip &zip, uint32_t crc, uint8_t *header) {
        zip.init_keys();
        for (size_t i = 0; i < kEncryptionHeaderLength - 1; ++i) header[i] = uint8_t(tavix_random());
        header[kEncryptionHeaderLength - 1] = uint8_t(crc >> 24);
        encrypt(zip, header, kEncryptionHeaderLength);
    }

    // Second pass: writes exactly `size` bytes, the file's as far as it still
    // has them and zeros after that, so the record stays as long as its header
    // says. The CRC-32 of what was written must match the first pass.
    static int32_t copy_file_data(VarkelZip &zip, FILE *src, const FirstPass &pass, bool encrypted,
                                  uint8_t *buffer) {
        uint32_t crc;
        CRC32_Init(&crc);
        bool read_failed = false;
        uint64_t left = pass.size;
        while (left != 0) {
            size_t want = left < kBufferSize ? size_t(left) : kBufferSize;
            size_t got = pass.whole_in_buffer ? want : (read_failed ? 0 : fread(buffer, 1, want, src));
            if (got < want) {
                if (ferror(src)) read_failed = true;
                std::memset(buffer + got, 0, want - got);
            }
            CRC32_UpdateBytes(&crc, buffer, want);
            if (encrypted) encrypt(zip, buffer, want);
            int32_t rc = zip.write_bytes(buffer, want);
            if (rc != ZIP_OK) return rc;
            left -= want;
        }
        CRC32_Final(&crc);
        if (read_failed) return ZIP_ERR_OPEN;
        return crc == pass.crc ? ZIP_OK : ZIP_ERR_CRC;
    }

    // Writes the local record of an entry whose FileEntry is filled in.
    static int32_t write_local_header(VarkelZip &zip, const FileEntry &entry, const char *cp437_name,
                                      const uint64_t *zip64_values, size_t zip64_count,
                                      const uint8_t *encryption_header) {
        uint8_t header[local::kLength] = {};
        std::memcpy(header, entry.central_header + central::kVersionNeeded, central::kLocalFieldsLength);
        size_t name_length = get16(header + local::kNameLength);
        size_t utf8_length = std::strlen(entry.utf8_name);
        uint8_t zip64[kMaxLocalZip64Length];
        size_t zip64_length = build_zip64_field(zip64, zip64_values, zip64_count);
        put16(header + local::kExtraLength, uint16_t(kUnicodePathHeadLength + utf8_length + zip64_length));

        int32_t rc = zip.write_signature(kLocalFileHeaderSig);
        if (rc == ZIP_OK) rc = zip.write_bytes(header, sizeof header);
        if (rc == ZIP_OK) rc = zip.write_bytes(cp437_name, name_length);
        if (rc != ZIP_OK) return rc;
        uint8_t unicode_head[kUnicodePathHeadLength];
        build_unicode_path_head(unicode_head, utf8_length, name_crc32(cp437_name, name_length));
        rc = zip.write_bytes(unicode_head, sizeof unicode_head);
        if (rc == ZIP_OK) rc = zip.write_bytes(entry.utf8_name, utf8_length);
        if (rc == ZIP_OK) rc = zip.write_bytes(zip64, zip64_length);
        if (rc == ZIP_OK && encryption_header != nullptr)
            rc = zip.write_bytes(encryption_header, kEncryptionHeaderLength);
        return rc;
    }

    // Fills the central header image from what the first pass found; returns
    // the values the local ZIP64 field must hold.
    static size_t fill_entry(VarkelZip &zip, FileEntry *entry, bool is_dir, const char *path,
                             const FirstPass &pass, size_t cp437_length, uint64_t *zip64_values) {
        bool encrypted = zip.password != nullptr;
        uint64_t compressed = pass.size + (encrypted ? kEncryptionHeaderLength : 0);
        DosTime dos = dos_time_of(path);
        uint8_t *h = entry->central_header;
        put16(h + central::kVersionMadeBy, kVersionMadeBy);
        put16(h + central::kVersionNeeded, kVersionNeeded);
        put16(h + central::kFlags, encrypted ? kFlagEncrypted : 0);
        put16(h + central::kMethod, kMethodStored);
        put16(h + central::kModTime, dos.time);
        put16(h + central::kModDate, dos.date);
        put32(h + central::kCrc32, pass.crc);
        put32(h + central::kCompressedSize, fit32(compressed));
        put32(h + central::kUncompressedSize, fit32(pass.size));
        put16(h + central::kNameLength, uint16_t(cp437_length));
        put32(h + central::kExternalAttributes, is_dir ? kExternalAttrDirectory : kExternalAttrFile);
        entry->local_header_offset = zip.bytes_written;
        entry->uncompressed_size = pass.size;

        size_t count = 0;
        if (fit32(pass.size) == kZip64Marker) zip64_values[count++] = pass.size;
        if (fit32(compressed) == kZip64Marker) zip64_values[count++] = compressed;
        return count;
    }

    static int32_t add_entry(VarkelZip &zip, bool is_dir, const char *path, const char *utf8_name,
                             FILE *src, uint8_t *buffer, FileEntry **out) {
        FirstPass pass;
        if (src != nullptr) {
            int32_t rc = read_first_pass(src, buffer, &pass);
            if (rc != ZIP_OK) return rc;
        }
        FileEntry *entry = static_cast<FileEntry *>(VK_CALLOC(1, sizeof(FileEntry)));
        if (entry == nullptr) return ZIP_ERR_NOMEM;
        char *cp437_name = make_cp437_name(utf8_name);
        if (cp437_name != nullptr) entry->utf8_name = VK_STRDUP(utf8_name);
        if (entry->utf8_name == nullptr) {
            VK_FREE(cp437_name);
            VK_FREE(entry);
            return ZIP_ERR_NOMEM;
        }
        uint64_t zip64_values[2];
        size_t zip64_count = fill_entry(zip, entry, is_dir, path, pass, std::strlen(cp437_name), zip64_values);
        bool encrypted = zip.password != nullptr;
        uint8_t encryption_header[kEncryptionHeaderLength];
        if (encrypted) build_encryption_header(zip, pass.crc, encryption_header);

        int32_t rc = write_local_header(zip, *entry, cp437_name, zip64_values, zip64_count,
                                        encrypted ? encryption_header : nullptr);
        VK_FREE(cp437_name);
        if (rc == ZIP_OK && src != nullptr) rc = copy_file_data(zip, src, pass, encrypted, buffer);
        if (rc != ZIP_OK) {
            VK_FREE(entry->utf8_name);
            VK_FREE(entry);
            return rc;
        }
        *out = entry;
        return ZIP_OK;
    }

    static int32_t write_central_header(VarkelZip &zip, FileEntry &entry) {
        int32_t rc = zip.write_signature(kCentralHeaderSig);
        if (rc != ZIP_OK) return rc;
        uint8_t *h = entry.central_header;
        put32(h + central::kLocalHeaderOffset, fit32(entry.local_header_offset));
        bool encrypted = (get16(h + central::kFlags) & kFlagEncrypted) != 0;
        uint64_t compressed = entry.uncompressed_size + (encrypted ? kEncryptionHeaderLength : 0);
        char *cp437_name = make_cp437_name(entry.utf8_name);
        if (cp437_name == nullptr) return ZIP_ERR_NOMEM;
        size_t name_length = std::strlen(cp437_name);
        size_t utf8_length = std::strlen(entry.utf8_name);

        uint64_t values[3];
        size_t count = 0;
        if (entry.uncompressed_size > kMax32) values[count++] = entry.uncompressed_size;
        if (compressed > kMax32) values[count++] = compressed;
        if (entry.local_header_offset > kMax32) values[count++] = entry.local_header_offset;
        uint8_t zip64[kMaxCentralZip64Length];
        size_t zip64_length = build_zip64_field(zip64, values, count);
        put16(h + central::kNameLength, uint16_t(name_length));
        put16(h + central::kExtraLength, uint16_t(kUnicodePathHeadLength + utf8_length + zip64_length));

        rc = zip.write_bytes(h, central::kLength);
        if (rc == ZIP_OK) rc = zip.write_bytes(cp437_name, name_length);
        uint8_t unicode_head[kUnicodePathHeadLength];
        build_unicode_path_head(unicode_head, utf8_length, name_crc32(cp437_name, name_length));
        VK_FREE(cp437_name);
        if (rc == ZIP_OK) rc = zip.write_bytes(unicode_head, sizeof unicode_head);
        if (rc == ZIP_OK) rc = zip.write_bytes(entry.utf8_name, utf8_length);
        if (rc == ZIP_OK) rc = zip.write_bytes(zip64, zip64_length);
        return rc;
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

VarkelZip::~VarkelZip() { free_files(); }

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
    if (path == nullptr) return ZIP_ERR_FAILED;
    const char *utf8_name = name != nullptr ? name : path;
    if (std::strlen(utf8_name) > kMaxNameLength) return ZIP_ERR_FAILED;
    FILE *src = nullptr;
    if (!is_dir) {
        src = fopen64(path, "rb");
        if (src == nullptr) return ZIP_ERR_OPEN;
        // Every read fills our own buffer: stdio's would only add a copy.
        setvbuf(src, nullptr, _IONBF, 0);
    }
    uint8_t buffer[kBufferSize];
    FileEntry *entry = nullptr;
    int32_t rc = ZipWriterInternals::add_entry(*this, is_dir, path, utf8_name, src, buffer, &entry);
    if (src != nullptr) fclose(src);
    if (rc == ZIP_OK) {
        if (files == nullptr) files = entry;
        else files_tail->next = entry;
        files_tail = entry;
    }
    return rc;
}

int32_t VarkelZip::add_file(const char *path, const char *name) { return add(false, path, name); }

int32_t VarkelZip::add_dir(const char *path, const char *name) {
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

int32_t VarkelZip::close() {
    set_password(nullptr);
    uint64_t start = bytes_written;
    uint64_t entries = 0;
    for (FileEntry *entry = files; entry != nullptr; entry = entry->next) {
        int32_t rc = ZipWriterInternals::write_central_header(*this, *entry);
        if (rc != ZIP_OK) {
            free_files();
            return rc;
        }
        ++entries;
    }
    free_files();
    return ZipWriterInternals::write_end_records(*this, entries, start, bytes_written - start);
}

}  // namespace varkel

namespace varkel {

// Placeholders until the entry point and the switches are built.
int32_t VarkelZip::add_stream(FILE *, const char *, int64_t, uint32_t) { return ZIP_ERR_FAILED; }
void VarkelZip::set_store_modes(bool on) { store_modes_ = on; }
void VarkelZip::set_utf8_names(bool on) { utf8_names_ = on; }

}  // namespace varkel
