// The central directory check (the rule stands in zip_directory.h). Bytes
// come in as the reader hands them over; the check assembles each record in
// its own buffer, sized for the largest central header seen, and passes
// comments and padding without keeping them. Every byte fed is also watched
// for the signatures of the end records, which may begin only where the
// parse expects a record.
#include "zip_directory.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "support.h"
#include "varkel.h"
#include "zip_extra.h"
#include "zip_format.h"

namespace varkel {

using namespace zipfmt;

namespace {

constexpr uint16_t kDiskMarker16 = 0xFFFF;
// The flags whose meaning other readers share with ours: whether the entry
// is encrypted and how its name is encoded.
constexpr uint16_t kFlagsCompared = kFlagEncrypted | kFlagUtf8Name;
// Tar writers pad what they write to a pipe to blocks of this size.
constexpr uint64_t kPaddingBlock = 10240;

// What the check refused; each names one cause.
enum Cause : uint8_t {
    kNoCause,
    kNoMemory,
    kStrayEndSignature,
    kStrayZip64EndSignature,
    kStrayLocatorSignature,
    kUnknownRecord,
    kCentralAfterZip64End,
    kSecondZip64End,
    kSecondLocator,
    kLocatorWithoutZip64End,
    kEndWithoutLocator,
    kZip64EndSize,
    kExtraFieldBroken,
    kSecondZip64Field,
    kSecondUnicodePath,
    kSecondTimestamp,
    kSecondAesField,
    kAesFieldUnreadable,
    kUnicodePathUnreadable,
    kNulInName,
    kOtherDisk,
    kZip64EndDisagrees,
    kLocatorDisagrees,
    kEndRecordDisagrees,
    kCountDiffers,
    kNotStreamed,
    kHeaderDisagrees,
    kTrailingBytes,
    kTrailingZeros,
    kEndsInDirectory,
    kEndsInEndRecords,
    kEndsInComment,
};

// The sums are taken mod the largest prime below 2^64, so that no count of
// a digest in a multiset difference is a zero divisor (see zip_directory.h).
constexpr uint64_t kSumModulus = 0xFFFFFFFFFFFFFFC5ull;  // 2^64 - 59

uint64_t add_mod_prime(uint64_t sum, uint64_t digest) {
    if (digest >= kSumModulus) digest -= kSumModulus;
    uint64_t s = sum + digest;
    // On a wrap the true sum is s + 2^64, and s + 2^64 - p = s + 59 < p.
    if (s < digest) return s + (0 - kSumModulus);
    return s >= kSumModulus ? s - kSumModulus : s;
}

// A keyed mix of an offset, bijective for each key. It is no keyed digest:
// the sums of the offsets only tell which refusal to name (a header that
// lists an entry never streamed), and the facts' digests, in which the
// offset is one of the facts, decide whether the directory passes.
uint64_t mix_offset(const uint64_t key[2], uint64_t offset) {
    uint64_t x = (offset ^ key[0]) * (key[1] | 1);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ x >> 32;
}

// The first byte in [bytes, bytes + n) that is not NUL, or null.
const uint8_t *first_nonzero(const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != 0) return bytes + i;
    return nullptr;
}

}  // namespace

// A central header read: the facts it states, and what else the central
// callback hands over.
struct CentralValues {
    EntryFacts facts;
    uint32_t disk_start;
    bool has_mtime;
    int64_t mtime;
    uint8_t aes_field[aes::field::kLength];  // the AES field's data, as both sides encode it
};

struct DirectoryInternals {
    using Phase = DirectoryCheck::Phase;

    static int32_t refuse(DirectoryCheck &c, Cause cause, int32_t code = ZIP_ERR_FORMAT, uint64_t a = 0,
                          uint64_t b = 0) {
        c.cause = cause;
        c.cause_values[0] = a;
        c.cause_values[1] = b;
        return code;
    }

    // ---- Digests ----

    // Adds an entry's facts to a sum: one digest of the fixed fields, the
    // lengths and what the name and AES fields hold, as one message. The
    // lengths fit 16 bits (each comes from a 16-bit field, or from an extra
    // field within one), so with the shape byte the message says which bytes
    // are which, and two different sets of facts are two different messages.
    // A name equal to the name field is not repeated. The fixed part fills
    // whole words, so that the name is read a word at a time.
    static void add_to(const DirectoryCheck &c, DirectoryCheck::Sum *sum, const EntryFacts &f) {
        bool same_name = f.name_length == f.name_field_length &&
                         (f.name == f.name_field || std::memcmp(f.name, f.name_field, f.name_length) == 0);
        bool has_aes = f.aes_field != nullptr;
        uint8_t fixed[40];
        FieldWriter w(fixed);
        w.u64(f.local_header_offset).u64(f.compressed_size).u64(f.uncompressed_size).u32(f.crc32);
        w.u16(uint16_t(f.flags & kFlagsCompared)).u16(f.method);
        w.u16(uint16_t((same_name ? 0 : 1) | (has_aes ? 2 : 0)));
        w.u16(uint16_t(f.name_field_length)).u16(uint16_t(same_name ? 0 : f.name_length));
        w.u16(uint16_t(has_aes ? f.aes_length : 0));
        const SipHashPiece pieces[] = {{fixed, w.length()},
                                       {f.name_field, f.name_field_length},
                                       {f.name, same_name ? 0 : f.name_length},
                                       {f.aes_field, has_aes ? f.aes_length : 0}};
        sum->digests = add_mod_prime(sum->digests, SipHash24_64_Pieces(c.digest_key, pieces, sizeof pieces / sizeof pieces[0]));
        sum->offsets += mix_offset(c.offset_key, f.local_header_offset);
        ++sum->count;
    }

    // ---- Records in their order ----

    // Waits until the current record holds `count` bytes, of which the first
    // `keep` are already there.
    static int32_t expect(DirectoryCheck &c, Phase phase, size_t count, size_t keep = 0) {
        if (count > c.record_capacity) {
            uint8_t *bigger = static_cast<uint8_t *>(VK_MALLOC(count));
            if (bigger == nullptr) return refuse(c, kNoMemory, ZIP_ERR_NOMEM);
            if (keep != 0) std::memcpy(bigger, c.record, keep);
            VK_FREE(c.record);
            c.record = bigger;
            c.record_capacity = count;
        }
        c.phase = phase;
        c.record_have = keep;
        c.record_need = count;
        if (phase == Phase::kSignature) c.signature_at = c.position;
        return ZIP_OK;
    }

    // The record that begins with `signature`, in the order the end of an
    // archive allows.
    static int32_t begin_record(DirectoryCheck &c, uint32_t signature, uint64_t offset) {
        if (signature == kCentralHeaderSig) {
            if (c.has_zip64_end) return refuse(c, kCentralAfterZip64End);
            return expect(c, Phase::kCentralFixed, central::kLength);
        }
        if (signature != kZip64EndOfCentralDirSig && signature != kZip64LocatorSig &&
            signature != kEndOfCentralDirSig)
            return refuse(c, kUnknownRecord, ZIP_ERR_FORMAT, offset);
        if (!c.directory_ended) {
            c.directory_end = offset;
            c.directory_ended = true;
            int32_t rc = check_listed(c);
            if (rc != ZIP_OK) return rc;
        }
        if (signature == kZip64EndOfCentralDirSig) {
            if (c.has_zip64_end) return refuse(c, kSecondZip64End);
            c.has_zip64_end = true;
            c.zip64_end_offset = offset;
            return expect(c, Phase::kZip64EndSize, zip64_end::kSizeFieldLength);
        }
        if (signature == kZip64LocatorSig) {
            if (c.has_locator) return refuse(c, kSecondLocator);
            if (!c.has_zip64_end) return refuse(c, kLocatorWithoutZip64End);
            c.has_locator = true;
            return expect(c, Phase::kLocator, zip64_locator::kLength);
        }
        if (c.has_zip64_end != c.has_locator) return refuse(c, kEndWithoutLocator);
        return expect(c, Phase::kEndFixed, end_record::kLength);
    }

    // ---- Central headers ----

    // The extra field, read as the reader reads a local header's.
    static int32_t read_extra_field(DirectoryCheck &c, const uint8_t *field, size_t length, CentralValues *v) {
        EntryFacts &f = v->facts;
        HeaderExtras x;
        x.values = {f.uncompressed_size, f.compressed_size, f.local_header_offset, v->disk_start};
        int32_t rc = read_header_extras(field, length, f.flags, f.name_field, f.name_field_length, &x);
        if (rc == ZIP_ERR_EXTRA) return refuse(c, kExtraFieldBroken, ZIP_ERR_EXTRA);
        if (rc != ZIP_OK) {
            switch (x.repeated_id) {
            case kZip64ExtraId: return refuse(c, kSecondZip64Field);
            case kUnicodePathExtraId: return refuse(c, kSecondUnicodePath);
            case kExtendedTimestampId: return refuse(c, kSecondTimestamp);
            case aes::kExtraId: return refuse(c, kSecondAesField);
            default: break;
            }
            // The AES field is read last: a failure after it was found is its own.
            return refuse(c, x.has_aes ? kAesFieldUnreadable : kUnicodePathUnreadable, rc);
        }
        f.uncompressed_size = x.values.uncompressed_size;
        f.compressed_size = x.values.compressed_size;
        f.local_header_offset = x.values.local_header_offset;
        v->disk_start = x.values.disk_start;
        if (x.unicode_name != nullptr) {
            f.name = x.unicode_name;
            f.name_length = x.unicode_name_length;
        }
        v->has_mtime = x.has_mtime;
        v->mtime = x.mtime;
        if (x.has_aes) {
            aes::encode_field_data(x.aes, v->aes_field);
            f.aes_field = v->aes_field;
            f.aes_length = sizeof v->aes_field;
        }
        return ZIP_OK;
    }

    // `h` is the header after its signature: in `record`, or in place in
    // the bytes fed.
    static int32_t read_central_header(DirectoryCheck &c, const uint8_t *h, CentralValues *v) {
        const uint8_t *name_field = h + central::kLength;
        size_t name_length = get16(h + central::kNameLength);
        *v = CentralValues{};
        EntryFacts &f = v->facts;
        f.local_header_offset = get32(h + central::kLocalHeaderOffset);
        f.name_field = f.name = name_field;
        f.name_field_length = f.name_length = name_length;
        f.flags = get16(h + central::kFlags);
        f.method = get16(h + central::kMethod);
        f.crc32 = get32(h + central::kCrc32);
        f.compressed_size = get32(h + central::kCompressedSize);
        f.uncompressed_size = get32(h + central::kUncompressedSize);
        v->disk_start = get16(h + central::kDiskNumberStart);
        int32_t rc = read_extra_field(c, name_field + name_length, get16(h + central::kExtraLength), v);
        if (rc != ZIP_OK) return rc;
        if (v->disk_start != 0) return refuse(c, kOtherDisk, ZIP_ERR_FORMAT, v->disk_start);
        if (std::memchr(f.name_field, 0, f.name_field_length) != nullptr) return refuse(c, kNulInName);
        return ZIP_OK;
    }

    // The name as file_begin receives it: under set_utf8_names a name field
    // that is not UTF-8 is read as CP437. (A name that claims to be UTF-8
    // and is not was refused in its local header.) The raw name stands
    // behind room for its decoding.
    static const char *name_for_callback(DirectoryCheck &c, const EntryFacts &f) {
        size_t decoded = c.utf8_names ? f.name_length * CP437_UTF8_MAX_GROWTH + 1 : 0;
        size_t need = decoded + f.name_length + 1;
        if (need > c.name_text_capacity) {
            char *bigger = static_cast<char *>(VK_MALLOC(need));
            if (bigger == nullptr) return nullptr;
            VK_FREE(c.name_text);
            c.name_text = bigger;
            c.name_text_capacity = need;
        }
        char *raw = c.name_text + decoded;
        std::memcpy(raw, f.name, f.name_length);
        raw[f.name_length] = 0;
        if (!c.utf8_names || is_ascii(raw, f.name_length) || IsValidUTF8String(raw)) return raw;
        ConvertStringFromCP437ToUTF8(raw, c.name_text);
        return c.name_text;
    }

    // The header's facts as the central callback gets them.
    static int32_t hand_over(DirectoryCheck &c, const uint8_t *h, const CentralValues &v) {
        const EntryFacts &f = v.facts;
        const char *name = name_for_callback(c, f);
        if (name == nullptr) return refuse(c, kNoMemory, ZIP_ERR_NOMEM);
        varkel_central_entry entry;
        entry.header_offset = f.local_header_offset;
        entry.name = name;
        entry.version_made_by = get16(h + central::kVersionMadeBy);
        entry.flags = f.flags;
        entry.method = f.method;
        entry.external_attributes = get32(h + central::kExternalAttributes);
        entry.crc32 = f.crc32;
        entry.compressed_size = f.compressed_size;
        entry.uncompressed_size = f.uncompressed_size;
        entry.mtime = v.has_mtime ? v.mtime
                                  : c.callback_hour.convert(get16(h + central::kModDate), get16(h + central::kModTime));
        c.central_header = h;
        c.in_central_callback = true;
        int32_t answer = c.central_fn(c.central_user, &entry);
        c.in_central_callback = false;
        c.central_header = nullptr;
        return answer > 0 ? ZIP_ERR_FAILED : answer;
    }

    // One central header, fixed part and name and extra field, at `h`.
    static int32_t check_central_header(DirectoryCheck &c, const uint8_t *h) {
        CentralValues v;
        int32_t rc = read_central_header(c, h, &v);
        if (rc != ZIP_OK) return rc;
        add_to(c, &c.listed, v.facts);
        return c.central_fn != nullptr ? hand_over(c, h, v) : ZIP_OK;
    }

    // ---- End records ----

    static uint64_t directory_size(const DirectoryCheck &c) { return c.directory_end - c.directory_offset; }

    static int32_t check_zip64_end(DirectoryCheck &c) {
        // `record` holds the record from its size field on.
        const uint8_t *r = c.record;
        uint64_t count = c.streamed.count;
        bool agrees = get32(r + zip64_end::kThisDisk) == 0 && get32(r + zip64_end::kDirectoryDisk) == 0 &&
                      get64(r + zip64_end::kEntriesThisDisk) == count && get64(r + zip64_end::kEntriesTotal) == count &&
                      get64(r + zip64_end::kDirectorySize) == directory_size(c) &&
                      get64(r + zip64_end::kDirectoryOffset) == c.directory_offset;
        return agrees ? ZIP_OK : refuse(c, kZip64EndDisagrees);
    }

    static int32_t check_locator(DirectoryCheck &c) {
        const uint8_t *r = c.record;
        bool agrees = get32(r + zip64_locator::kEndRecordDisk) == 0 &&
                      get64(r + zip64_locator::kEndRecordOffset) == c.zip64_end_offset &&
                      get32(r + zip64_locator::kTotalDisks) <= 1;
        return agrees ? ZIP_OK : refuse(c, kLocatorDisagrees);
    }

    // A field of the end record holds its value, or the marker that sends
    // readers to the ZIP64 record, which then holds it.
    static bool end_field_agrees(const DirectoryCheck &c, uint64_t field, uint64_t marker, uint64_t value) {
        if (field == value && value != marker) return true;
        return field == marker && c.has_zip64_end;
    }

    // The directory is complete here: it must list the streamed entries.
    static int32_t check_listed(DirectoryCheck &c) {
        const DirectoryCheck::Sum &s = c.streamed, &l = c.listed;
        if (l.count != s.count) return refuse(c, kCountDiffers, ZIP_ERR_FORMAT, l.count, s.count);
        if (l.offsets != s.offsets) return refuse(c, kNotStreamed);
        if (l.digests != s.digests) return refuse(c, kHeaderDisagrees);
        return ZIP_OK;
    }

    static int32_t check_end_record(DirectoryCheck &c) {
        const uint8_t *r = c.record;
        uint64_t count = c.streamed.count;
        bool agrees = end_field_agrees(c, get16(r + end_record::kThisDisk), kDiskMarker16, 0) &&
                      end_field_agrees(c, get16(r + end_record::kDirectoryDisk), kDiskMarker16, 0) &&
                      end_field_agrees(c, get16(r + end_record::kEntriesThisDisk), kMax16, count) &&
                      end_field_agrees(c, get16(r + end_record::kEntriesTotal), kMax16, count) &&
                      end_field_agrees(c, get32(r + end_record::kDirectorySize), kZip64Marker, directory_size(c)) &&
                      end_field_agrees(c, get32(r + end_record::kDirectoryOffset), kZip64Marker, c.directory_offset);
        return agrees ? ZIP_OK : refuse(c, kEndRecordDisagrees);
    }

    // ---- The parse ----

    // The current part of a record is complete: check it and say what comes
    // next.
    static int32_t complete_part(DirectoryCheck &c) {
        switch (c.phase) {
        case Phase::kSignature: return begin_record(c, get32(c.record), c.signature_at);
        case Phase::kCentralFixed: {
            const uint8_t *h = c.record;
            size_t variable = size_t(get16(h + central::kNameLength)) + get16(h + central::kExtraLength);
            c.skip_left = get16(h + central::kCommentLength);
            // The fixed part stays in front of the name and extra field.
            return expect(c, Phase::kCentralVariable, central::kLength + variable, central::kLength);
        }
        case Phase::kCentralVariable: {
            int32_t rc = check_central_header(c, c.record);
            if (rc != ZIP_OK) return rc;
            c.phase = Phase::kCentralComment;
            return ZIP_OK;
        }
        case Phase::kZip64EndSize: {
            // Extensible data would leave room before the locator for a
            // second record, which some readers would take instead.
            uint64_t size = get64(c.record + zip64_end::kSizeField);
            if (size != zip64_end::kRecordSize) return refuse(c, kZip64EndSize, ZIP_ERR_FORMAT, size);
            return expect(c, Phase::kZip64EndRest, size_t(zip64_end::kSizeFieldLength + size),
                          zip64_end::kSizeFieldLength);
        }
        case Phase::kZip64EndRest: {
            int32_t rc = check_zip64_end(c);
            if (rc != ZIP_OK) return rc;
            return expect(c, Phase::kSignature, kSignatureLength);
        }
        case Phase::kLocator: {
            int32_t rc = check_locator(c);
            if (rc != ZIP_OK) return rc;
            return expect(c, Phase::kSignature, kSignatureLength);
        }
        case Phase::kEndFixed: {
            int32_t rc = check_end_record(c);
            if (rc != ZIP_OK) return rc;
            c.skip_left = get16(c.record + end_record::kCommentLength);
            c.phase = Phase::kEndComment;
            return ZIP_OK;
        }
        default: return ZIP_ERR_FORMAT;
        }
    }

    // Comments are passed over without being kept; after the end record's
    // comment only padding may follow.
    static int32_t pass_comment(DirectoryCheck &c, size_t available, size_t *taken) {
        size_t take = c.skip_left < available ? size_t(c.skip_left) : available;
        c.skip_left -= take;
        c.position += take;
        *taken = take;
        if (c.skip_left != 0) return ZIP_OK;
        if (c.phase == Phase::kEndComment) {
            c.phase = Phase::kTrailing;
            c.archive_end = c.position;
            return ZIP_OK;
        }
        return expect(c, Phase::kSignature, kSignatureLength);
    }

    // Bytes after the archive are only counted: the verdict on them, which
    // names how many there are, comes at the end of the input.
    static void pass_trailing(DirectoryCheck &c, const uint8_t *bytes, size_t length) {
        if (!c.trailing_nonzero && first_nonzero(bytes, length) != nullptr) c.trailing_nonzero = true;
        c.trailing += length;
        c.position += length;
    }

    static int32_t check_trailing(DirectoryCheck &c) {
        if (c.trailing == 0) return ZIP_OK;
        if (c.trailing_nonzero) return refuse(c, kTrailingBytes, ZIP_ERR_FORMAT, c.trailing);
        uint64_t block_end = (c.archive_end + kPaddingBlock - 1) / kPaddingBlock * kPaddingBlock;
        if (c.trailing > block_end - c.archive_end) return refuse(c, kTrailingZeros, ZIP_ERR_FORMAT, c.trailing);
        return ZIP_OK;
    }

    // ---- Stray signatures ----

    static Cause stray_cause(uint32_t signature) {
        switch (signature) {
        case kEndOfCentralDirSig: return kStrayEndSignature;
        case kZip64EndOfCentralDirSig: return kStrayZip64EndSignature;
        case kZip64LocatorSig: return kStrayLocatorSignature;
        default: return kNoCause;
        }
    }

    // A signature of an end record at `at` is sound only as the signature
    // the parse is reading there.
    static int32_t signature_found(DirectoryCheck &c, const uint8_t *bytes, uint64_t at) {
        Cause cause = stray_cause(get32(bytes));
        if (cause == kNoCause) return ZIP_OK;
        if (c.phase == Phase::kSignature && at == c.signature_at) return ZIP_OK;
        return refuse(c, cause, ZIP_ERR_FORMAT, at);
    }

    // Looks for the signatures that begin in [from, end), where `bytes`, at
    // or before `from`, stands at stream offset `c.position`.
    static int32_t scan(DirectoryCheck &c, const uint8_t *bytes, const uint8_t *from, const uint8_t *end) {
        for (const uint8_t *p = from; end - p >= 4;) {
            p = static_cast<const uint8_t *>(std::memchr(p, 'P', size_t(end - p) - 3));
            if (p == nullptr) break;
            int32_t rc = signature_found(c, p, c.position + uint64_t(p - bytes));
            if (rc != ZIP_OK) return rc;
            ++p;
        }
        return ZIP_OK;
    }

    // Looks for the signatures that begin in the last bytes fed or in
    // bytes[0, length), whose first byte is at stream offset `c.position`,
    // and keeps the last three bytes for the next call.
    static int32_t watch(DirectoryCheck &c, const uint8_t *bytes, size_t length) {
        if (length == 0) return ZIP_OK;
        uint8_t joint[6];
        size_t held = c.tail_length;
        std::memcpy(joint, c.tail, held);
        size_t joined = length < 3 ? length : 3;
        std::memcpy(joint + held, bytes, joined);
        for (size_t at = 0; at < held && at + kSignatureLength <= held + joined; ++at) {
            int32_t rc = signature_found(c, joint + at, c.position - held + at);
            if (rc != ZIP_OK) return rc;
        }
        int32_t rc = scan(c, bytes, bytes, bytes + length);
        if (rc != ZIP_OK) return rc;
        size_t all = held + length;
        size_t keep = all < 3 ? all : 3;
        uint8_t last[3];
        for (size_t i = 0; i < keep; ++i) {
            size_t from = all - keep + i;  // in the joined sequence tail + bytes
            last[i] = from < held ? c.tail[from] : bytes[from - held];
        }
        std::memcpy(c.tail, last, keep);
        c.tail_length = uint8_t(keep);
        return ZIP_OK;
    }

    // One step of feed(): the bytes of the current phase that `bytes` holds.
    static int32_t step(DirectoryCheck &c, const uint8_t *bytes, size_t length, size_t *taken) {
        if (c.phase == Phase::kTrailing) {
            pass_trailing(c, bytes, length);
            *taken = length;
            return ZIP_OK;
        }
        size_t take = length;
        bool comment = c.phase == Phase::kCentralComment || c.phase == Phase::kEndComment;
        if (comment && c.skip_left < take) take = size_t(c.skip_left);
        if (!comment && c.record_need - c.record_have < take) take = c.record_need - c.record_have;
        int32_t rc = watch(c, bytes, take);
        if (rc != ZIP_OK) return rc;
        if (comment) return pass_comment(c, take, taken);
        std::memcpy(c.record + c.record_have, bytes, take);
        c.record_have += take;
        c.position += take;
        *taken = take;
        return c.record_have == c.record_need ? complete_part(c) : ZIP_OK;
    }

    // A central header that lies whole, with its signature and comment, at
    // the start of `bytes`, while the parse waits for a signature: checked
    // in place, without assembling it in `record`. The length it takes, or 0
    // when the header is not whole there (and then nothing was done).
    static size_t whole_central_header(const DirectoryCheck &c, const uint8_t *bytes, size_t length) {
        if (c.phase != Phase::kSignature || c.record_have != 0 || c.has_zip64_end) return 0;
        if (length < kSignatureLength + central::kLength || get32(bytes) != kCentralHeaderSig) return 0;
        const uint8_t *h = bytes + kSignatureLength;
        size_t whole = kSignatureLength + central::kLength + size_t(get16(h + central::kNameLength)) +
                       get16(h + central::kExtraLength) + get16(h + central::kCommentLength);
        return whole <= length ? whole : 0;
    }

    // The watch for signatures starts after the central header's own: none
    // of the end records' signatures (50 4B 05 06, 50 4B 06 06, 50 4B 06 07)
    // can begin in the last bytes fed and go on with 50 4B 01 02, nor begin
    // inside it.
    static int32_t check_in_place(DirectoryCheck &c, const uint8_t *bytes, size_t whole) {
        int32_t rc = scan(c, bytes, bytes + kSignatureLength, bytes + whole);
        if (rc != ZIP_OK) return rc;
        std::memcpy(c.tail, bytes + whole - sizeof c.tail, sizeof c.tail);
        c.tail_length = sizeof c.tail;
        rc = check_central_header(c, bytes + kSignatureLength);
        if (rc != ZIP_OK) return rc;
        c.position += whole;
        return expect(c, Phase::kSignature, kSignatureLength);
    }

    // A comment of no bytes ends at once: the next signature follows a
    // central header without one, the trailing bytes an end record without
    // one.
    static int32_t pass_empty_comment(DirectoryCheck &c) {
        bool comment = c.phase == Phase::kCentralComment || c.phase == Phase::kEndComment;
        if (!comment || c.skip_left != 0) return ZIP_OK;
        size_t none;
        return pass_comment(c, 0, &none);
    }
};

DirectoryCheck *DirectoryCheck::create(CentralFn fn, void *user, bool utf8_names) {
    void *block = VK_MALLOC(sizeof(DirectoryCheck));
    if (block == nullptr) return nullptr;
    DirectoryCheck *check = new (block) DirectoryCheck();
    check->central_fn = fn;
    check->central_user = user;
    check->utf8_names = utf8_names;
    // Without a random source the keys stay zero: the sums still compare
    // the entries, only no longer secretly.
    uint8_t keys[4 * sizeof(uint64_t)];
    tavix_random_fill(keys, sizeof keys);
    check->digest_key[0] = get64(keys);
    check->digest_key[1] = get64(keys + 8);
    check->offset_key[0] = get64(keys + 16);
    check->offset_key[1] = get64(keys + 24);
    return check;
}

void DirectoryCheck::destroy(DirectoryCheck *check) {
    if (check == nullptr) return;
    check->~DirectoryCheck();
    VK_FREE(check);
}

DirectoryCheck::~DirectoryCheck() {
    VK_FREE(record);
    VK_FREE(name_text);
}

void DirectoryCheck::add_entry(const EntryFacts &facts) { DirectoryInternals::add_to(*this, &streamed, facts); }

int32_t DirectoryCheck::start(uint64_t offset, uint32_t signature) {
    directory_offset = offset;
    position = offset + kSignatureLength;
    signature_at = offset;
    // The signature's last bytes, which the watch for signatures continues.
    uint8_t bytes[kSignatureLength];
    put32(bytes, signature);
    std::memcpy(tail, bytes + 1, sizeof tail);
    tail_length = sizeof tail;
    int32_t rc = DirectoryInternals::begin_record(*this, signature, offset);
    if (rc != ZIP_OK) phase = Phase::kFailed;
    return rc == ZIP_ERR_NOMEM ? rc : ZIP_OK;
}

int32_t DirectoryCheck::feed(const uint8_t *bytes, size_t length) {
    while (length != 0) {
        if (phase == Phase::kFailed) return ZIP_ERR_FORMAT;
        size_t taken = DirectoryInternals::whole_central_header(*this, bytes, length);
        int32_t rc = taken != 0 ? DirectoryInternals::check_in_place(*this, bytes, taken)
                                : DirectoryInternals::step(*this, bytes, length, &taken);
        if (rc == ZIP_OK) rc = DirectoryInternals::pass_empty_comment(*this);
        if (rc != ZIP_OK) {
            phase = Phase::kFailed;
            return rc;
        }
        bytes += taken;
        length -= taken;
    }
    return ZIP_OK;
}

int32_t DirectoryCheck::finish() {
    if (phase == Phase::kTrailing) {
        int32_t rc = DirectoryInternals::check_trailing(*this);
        if (rc != ZIP_OK) phase = Phase::kFailed;
        return rc;
    }
    if (phase == Phase::kFailed) return cause == kNoMemory ? ZIP_ERR_NOMEM : ZIP_ERR_FORMAT;
    Cause cause_now = phase == Phase::kEndComment ? kEndsInComment
                      : directory_ended          ? kEndsInEndRecords
                                                 : kEndsInDirectory;
    DirectoryInternals::refuse(*this, cause_now);
    return ZIP_ERR_TRUNCATED;
}

bool DirectoryCheck::attributes(uint64_t index, uint16_t *version_made_by, uint32_t *external_attributes) const {
    if (!in_central_callback || index + 1 != listed.count) return false;
    *version_made_by = get16(central_header + central::kVersionMadeBy);
    *external_attributes = get32(central_header + central::kExternalAttributes);
    return true;
}

const char *DirectoryCheck::failure() const {
    static const char *const kTexts[] = {
        nullptr,
        "no memory to read the central directory",
        "an end record signature stands at offset %llu, where no end record begins",
        "a ZIP64 end record signature stands at offset %llu, where no ZIP64 end record begins",
        "a ZIP64 locator signature stands at offset %llu, where no locator begins",
        "the bytes at offset %llu after the entries begin no record",
        "a central header follows the ZIP64 end record",
        "a second ZIP64 end record follows the first",
        "a second ZIP64 locator follows the first",
        "a ZIP64 locator stands without a ZIP64 end record before it",
        "the end record follows a ZIP64 end record without its locator",
        "the ZIP64 end record's size field says %llu, not 44",
        "a central header's extra field is malformed",
        "a central header holds two ZIP64 fields",
        "a central header holds two Unicode Path fields",
        "a central header holds two extended timestamp fields",
        "a central header holds two AES fields",
        "a central header's AES field cannot be read",
        "a central header's Unicode Path field cannot be read",
        "a central header's name holds a NUL byte",
        "a central header places its entry on disk %llu",
        "the ZIP64 end record disagrees with the central directory",
        "the ZIP64 locator does not point at the ZIP64 end record",
        "the end record disagrees with the central directory",
        "the number of central headers (%llu) differs from the number of streamed entries (%llu)",
        "the central directory lists an entry that was not streamed",
        "a central header describes its entry otherwise than its local header",
        "%llu bytes that are not zero padding follow the end record",
        "%llu zero bytes follow the end record, beyond the padding to a multiple of 10,240 bytes",
        "the input ends inside the central directory",
        "the input ends inside the end records",
        "the input ends inside the end record's comment",
    };
    static_assert(sizeof kTexts / sizeof kTexts[0] == kEndsInComment + 1, "a text for every cause");
    if (cause == kNoCause) return nullptr;
    std::snprintf(text, sizeof text, kTexts[cause], static_cast<unsigned long long>(cause_values[0]),
                  static_cast<unsigned long long>(cause_values[1]));
    return text;
}

const char *VarkelUnzip::directory_failure() const { return directory != nullptr ? directory->failure() : nullptr; }

}  // namespace varkel
