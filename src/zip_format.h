// The ZIP records this library writes and reads: signatures, record lengths,
// field offsets and fixed values, and little-endian field helpers. Every
// record layout is spelled out here once.
#ifndef VARKEL_ZIP_FORMAT_H
#define VARKEL_ZIP_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "support.h"
#include "varkel.h"

namespace varkel {
namespace zipfmt {

// Signatures.
constexpr uint32_t kLocalFileHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndOfCentralDirSig = 0x06054b50;
constexpr uint32_t kZip64EndOfCentralDirSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
// The first bytes of each segment of a split archive: the same bytes as the
// data descriptor's signature.
constexpr uint32_t kSpanningMarkerSig = 0x08074b50;

constexpr size_t kSignatureLength = 4;

// Local file header after its signature (26 bytes; + name + extra field).
namespace local {
constexpr size_t kVersionNeeded = 0;
constexpr size_t kFlags = 2;
constexpr size_t kMethod = 4;
constexpr size_t kModTime = 6;
constexpr size_t kModDate = 8;
constexpr size_t kCrc32 = 10;
constexpr size_t kCompressedSize = 14;
constexpr size_t kUncompressedSize = 18;
constexpr size_t kNameLength = 22;
constexpr size_t kExtraLength = 24;
constexpr size_t kLength = 26;
}  // namespace local

// Central directory file header after its signature (42 bytes; + name +
// extra field). Shares its first fields with the local header, shifted by the
// version made by.
namespace central {
constexpr size_t kVersionMadeBy = 0;
constexpr size_t kVersionNeeded = 2;
constexpr size_t kFlags = 4;
constexpr size_t kMethod = 6;
constexpr size_t kModTime = 8;
constexpr size_t kModDate = 10;
constexpr size_t kCrc32 = 12;
constexpr size_t kCompressedSize = 16;
constexpr size_t kUncompressedSize = 20;
constexpr size_t kNameLength = 24;
constexpr size_t kExtraLength = 26;
constexpr size_t kCommentLength = 28;
constexpr size_t kDiskNumberStart = 30;
constexpr size_t kInternalAttributes = 32;
constexpr size_t kExternalAttributes = 34;
constexpr size_t kLocalHeaderOffset = 38;
constexpr size_t kLength = 42;
}  // namespace central

// ZIP64 end of central directory record (56 bytes with its signature), its
// fields after the signature.
namespace zip64_end {
constexpr uint64_t kRecordSize = 44;  // the record's own size field: all after it
constexpr size_t kLength = 56;
constexpr size_t kSizeField = 0;  // 8 bytes: the length of what follows it
constexpr size_t kSizeFieldLength = 8;
constexpr size_t kThisDisk = 12;
constexpr size_t kDirectoryDisk = 16;
constexpr size_t kEntriesThisDisk = 20;
constexpr size_t kEntriesTotal = 28;
constexpr size_t kDirectorySize = 36;
constexpr size_t kDirectoryOffset = 44;
}  // namespace zip64_end

// Data descriptor, after an entry's data under flag bit 3: an optional
// signature, then the crc-32 and both sizes, 4 bytes each, or 8 when the
// local header carries a ZIP64 field. Offsets after the signature.
namespace descriptor {
constexpr size_t kCrc32 = 0;
constexpr size_t kCompressedSize = 4;
// The uncompressed size follows the compressed one, at 4 + width.
constexpr size_t kLength32 = 12;  // 4-byte sizes
constexpr size_t kLength64 = 20;  // 8-byte sizes
constexpr size_t kLongest = kSignatureLength + kLength64;
}  // namespace descriptor

// ZIP64 end of central directory locator, fields after the signature.
namespace zip64_locator {
constexpr size_t kEndRecordDisk = 0;
constexpr size_t kEndRecordOffset = 4;
constexpr size_t kTotalDisks = 12;
constexpr size_t kLength = 16;
}  // namespace zip64_locator
constexpr size_t kZip64LocatorLength = kSignatureLength + zip64_locator::kLength;

// End of central directory record, fields after the signature.
namespace end_record {
constexpr size_t kThisDisk = 0;
constexpr size_t kDirectoryDisk = 2;
constexpr size_t kEntriesThisDisk = 4;
constexpr size_t kEntriesTotal = 6;
constexpr size_t kDirectorySize = 8;
constexpr size_t kDirectoryOffset = 12;
constexpr size_t kCommentLength = 16;
constexpr size_t kLength = 18;
}  // namespace end_record
constexpr size_t kEndOfCentralDirLength = kSignatureLength + end_record::kLength;

// Extra fields: a 4-byte header (ID, data size) before the data.
constexpr size_t kExtraHeaderLength = 4;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kUnicodePathExtraId = 0x7075;
constexpr uint8_t kUnicodePathVersion = 1;
// Version byte and name CRC-32 before the UTF-8 name.
constexpr size_t kUnicodePathPrefixLength = 5;
constexpr size_t kUnicodePathHeadLength = kExtraHeaderLength + kUnicodePathPrefixLength;
// Extended timestamp: a flags byte, then the times it announces as 4-byte
// signed UTC seconds, the modification time first (a central header holds
// that one alone). The writer sets the modification time alone, in the local
// and the central header alike.
constexpr uint16_t kExtendedTimestampId = 0x5455;
constexpr uint8_t kTimestampHasMtime = 0x01;
constexpr size_t kTimestampMtimeLength = 1 + 4;
constexpr size_t kTimestampMtimeFieldLength = kExtraHeaderLength + kTimestampMtimeLength;

constexpr size_t kEncryptionHeaderLength = 12;

// Values this library writes.
constexpr uint16_t kVersionMadeBy = 0x032D;  // Unix, 4.5
// The high byte of the version made by that says the attributes are Unix.
constexpr uint8_t kMadeByUnix = 3;
constexpr uint16_t kVersionNeeded = 45;      // 4.5: ZIP64
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
// Traditional or AES encryption: the header's flag bit 0.
constexpr bool is_encrypted(uint16_t flags) { return (flags & kFlagEncrypted) != 0; }
// The name field holds UTF-8 rather than CP437.
constexpr uint16_t kFlagUtf8Name = 0x0800;
// Flags the reader refuses: bit 2, bit 6 (strong encryption), bit 13 (masked
// local header).
constexpr uint16_t kFlagsRefused = 0x2044;
constexpr uint32_t kExternalAttrDirectory = 0x01FD0000;  // rwxrwxr-x
constexpr uint32_t kExternalAttrFile = 0x01B40000;       // rw-rw-r--
// External attributes from a Unix mode: file type and permission bits in
// the upper 16 bits, nothing in the lower (MS-DOS) ones.
constexpr uint32_t kUnixTypeDirectory = 0040000;
constexpr uint32_t kUnixTypeFile = 0100000;
constexpr uint32_t kUnixTypeLink = 0120000;
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixPermissionBits = 07777;  // with set-user-ID, set-group-ID and sticky
constexpr unsigned kUnixModeShift = 16;

// 32-bit fields that do not hold their value say so with this, and the value
// then stands in the ZIP64 extra field.
constexpr uint32_t kZip64Marker = 0xFFFFFFFF;
// The largest size or offset that a 32-bit field holds as itself; anything
// larger takes the marker and a ZIP64 field.
constexpr uint64_t kMaxWithoutZip64 = 0xFFFFFFFE;
constexpr uint16_t kMax16 = 0xFFFF;

// DOS date of 1 January 1980, the earliest a DOS date can say; its 7-bit
// year field ends with 2107.
constexpr uint16_t kDosDateEpoch = 0x0021;
constexpr int kDosEpochYear = 1980;
constexpr int kDosLastYear = 2107;

// A DOS date and time as the fields of a local time, mktime's input; false
// when they name no real moment (a month 0, a 30 February, second 60, and the
// like).
inline bool dos_fields(uint16_t date, uint16_t time, struct tm *tm) {
    *tm = {};
    tm->tm_year = kDosEpochYear - 1900 + (date >> 9);
    tm->tm_mon = ((date >> 5) & 0x0F) - 1;
    tm->tm_mday = date & 0x1F;
    tm->tm_hour = time >> 11;
    tm->tm_min = (time >> 5) & 0x3F;
    tm->tm_sec = (time & 0x1F) * 2;
    tm->tm_isdst = -1;
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = tm->tm_year + 1900;
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return tm->tm_mon >= 0 && tm->tm_mon < 12 && tm->tm_mday >= 1 && tm->tm_mday <= kDays[tm->tm_mon] &&
           (tm->tm_mon != 1 || tm->tm_mday <= 28 || leap) && tm->tm_hour < 24 && tm->tm_min < 60 &&
           tm->tm_sec < 60;
}

// A DOS date and time read as local time, in seconds since the epoch, or
// VARKEL_TIME_UNKNOWN when they name no real moment or mktime cannot say.
inline int64_t dos_local_time(uint16_t date, uint16_t time) {
    struct tm tm;
    if (!dos_fields(date, time, &tm)) return VARKEL_TIME_UNKNOWN;
    time_t t = mktime(&tm);
    return t == time_t(-1) ? VARKEL_TIME_UNKNOWN : int64_t(t);
}

// dos_local_time for a run of entries: it remembers the start of the last
// local hour it converted, because mktime looks the time zone up again on
// every call (a stat of /etc/localtime with glibc), and the entries of an
// archive mostly share a few hours. An hour is remembered only when its
// first and last DOS second lie 3,598 seconds apart, so that one offset
// from UTC holds through it; an hour with a change of offset (a daylight
// saving switch, the end of a 32-bit time_t) is converted second by second.
// The time zone is read when an hour is first converted: a reader made after
// TZ changed sees the new zone. One per object, since objects may live on
// different threads. The state is two fields of the owner's, so that a
// class whose layout is public can hold it.
struct DosHourCache {
    uint32_t key;   // kRemembered | DOS date << 16 | the time's hour bits, or 0 for none
    int64_t start;  // that hour's first second as local time

    static constexpr uint32_t kRemembered = 1;  // a bit no hour's key has otherwise
    static constexpr uint16_t kHourBits = 0xF800;
    static constexpr uint16_t kLastMinuteAndSecond = 59 << 5 | 29;
    static constexpr int kLastSecondOfHour = 59 * 60 + 58;

    int64_t convert(uint16_t date, uint16_t time) {
        int minute = (time >> 5) & 0x3F, second = (time & 0x1F) * 2;
        if (minute >= 60 || second >= 60) return VARKEL_TIME_UNKNOWN;
        uint16_t hour = time & kHourBits;
        uint32_t hour_key = kRemembered | uint32_t(date) << 16 | hour;
        if (hour_key != key) {
            int64_t first = dos_local_time(date, hour);
            if (first == VARKEL_TIME_UNKNOWN ||
                dos_local_time(date, uint16_t(hour | kLastMinuteAndSecond)) != first + kLastSecondOfHour)
                return dos_local_time(date, time);
            key = hour_key;
            start = first;
        }
        return start + minute * 60 + second;
    }
};

inline void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void put64(uint8_t *p, uint64_t v) {
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}
inline uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t *p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }

// Appends little-endian fields to a byte buffer, for records built in memory
// before one write.
class FieldWriter {
public:
    explicit FieldWriter(uint8_t *out) : start_(out), p_(out) {}
    FieldWriter &u8(uint8_t v) {
        *p_++ = v;
        return *this;
    }
    FieldWriter &u16(uint16_t v) {
        put16(p_, v);
        p_ += 2;
        return *this;
    }
    FieldWriter &u32(uint32_t v) {
        put32(p_, v);
        p_ += 4;
        return *this;
    }
    FieldWriter &u64(uint64_t v) {
        put64(p_, v);
        p_ += 8;
        return *this;
    }
    size_t length() const { return size_t(p_ - start_); }

private:
    uint8_t *start_;
    uint8_t *p_;
};

// Whether `length` bytes are ASCII throughout, as most names are: then they
// are UTF-8 too, seen a word at a time rather than decoded.
inline bool is_ascii(const char *bytes, size_t length) {
    uint64_t high = 0;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        high |= word;
    }
    for (; at < length; ++at) high |= uint8_t(bytes[at]);
    return (high & 0x8080808080808080ull) == 0;
}

// The CRC-32 of a header's name field, which a Unicode Path field carries so
// that a reader can tell whether the field still belongs to that name.
inline uint32_t name_crc32(const void *name, size_t length) {
    uint32_t crc;
    CRC32_Init(&crc);
    CRC32_UpdateBytes(&crc, name, length);
    CRC32_Final(&crc);
    return crc;
}

// Walks a list of extra fields (ID and data size, then the data) to its end,
// calling on_field(id, data, size) for each. A list that breaks off gives
// ZIP_ERR_EXTRA; a result of on_field other than ZIP_OK ends the walk with it.
template <typename OnField>
int32_t walk_extra_fields(const uint8_t *field, size_t length, OnField on_field) {
    size_t at = 0;
    while (at != length) {
        if (length - at < kExtraHeaderLength) return ZIP_ERR_EXTRA;
        uint16_t id = get16(field + at);
        size_t size = get16(field + at + 2);
        at += kExtraHeaderLength;
        if (size > length - at) return ZIP_ERR_EXTRA;
        int32_t rc = on_field(id, field + at, size);
        if (rc != ZIP_OK) return rc;
        at += size;
    }
    return ZIP_OK;
}

// Whether a size or offset must stand in the ZIP64 field.
constexpr bool needs_zip64(uint64_t value) { return value > kMaxWithoutZip64; }

// The 32-bit form of a size or offset: itself, or the ZIP64 marker.
inline uint32_t fit32(uint64_t value) { return needs_zip64(value) ? kZip64Marker : uint32_t(value); }

}  // namespace zipfmt
}  // namespace varkel

#endif
