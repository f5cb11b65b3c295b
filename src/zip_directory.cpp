// The central directory check. The streamed entries are kept in stream
// order, so their local header offsets rise and a central header finds its
// entry by binary search; each entry can be claimed once. Names are kept as
// keyed digests (SipHash-2-4 under a key drawn for each check), so memory
// grows by a fixed amount per entry and a crafted archive cannot pass by
// choosing names that collide.
//
// After the entries the check takes, in this order:
//   central headers, one per streamed entry, in any order
//   [ZIP64 end of central directory record, then its locator]
//   end of central directory record, then its comment, then nothing.
#include "zip_directory.h"

#include <cstring>
#include <new>

#include "support.h"
#include "varkel.h"
#include "zip_extra.h"
#include "zip_format.h"

namespace varkel {

using namespace zipfmt;

struct StreamedEntry {
    uint64_t local_header_offset;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint64_t name_field_digest;
    uint64_t delivered_name_digest;
    uint32_t crc32;
    uint32_t external_attributes;  // from the central directory
    uint16_t version_made_by;      // from the central directory
    bool encrypted;
    bool claimed;  // a central header has described it
};

namespace {

constexpr uint16_t kDiskMarker16 = 0xFFFF;
// A ZIP64 end record's extensible data is not used; one beyond this is
// refused rather than buffered.
constexpr uint64_t kMaxZip64EndRecordSize = zip64_end::kRecordSize + 0x10000;

uint64_t rotate_left(uint64_t x, int bits) { return x << bits | x >> (64 - bits); }

void sip_round(uint64_t v[4]) {
    v[0] += v[1];
    v[1] = rotate_left(v[1], 13) ^ v[0];
    v[0] = rotate_left(v[0], 32);
    v[2] += v[3];
    v[3] = rotate_left(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = rotate_left(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = rotate_left(v[1], 17) ^ v[2];
    v[2] = rotate_left(v[2], 32);
}

}  // namespace

uint64_t keyed_digest(const uint64_t key[2], const uint8_t *bytes, size_t length) {
    uint64_t v[4] = {key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull,
                     key[0] ^ 0x6c7967656e657261ull, key[1] ^ 0x7465646279746573ull};
    size_t whole = length & ~size_t(7);
    for (size_t at = 0; at < whole; at += 8) {
        uint64_t m = get64(bytes + at);
        v[3] ^= m;
        sip_round(v);
        sip_round(v);
        v[0] ^= m;
    }
    uint64_t last = uint64_t(length) << 56;
    for (size_t i = 0; i < (length & 7); ++i) last |= uint64_t(bytes[whole + i]) << (8 * i);
    v[3] ^= last;
    sip_round(v);
    sip_round(v);
    v[0] ^= last;
    v[2] ^= 0xFF;
    for (int i = 0; i < 4; ++i) sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

struct DirectoryInternals {
    using Phase = DirectoryCheck::Phase;

    // Waits until the current record holds `count` bytes, of which the first
    // `keep` are already there.
    static int32_t expect(DirectoryCheck &c, Phase phase, size_t count, size_t keep = 0) {
        if (count > c.record_capacity) {
            uint8_t *bigger = static_cast<uint8_t *>(VK_MALLOC(count));
            if (bigger == nullptr) return ZIP_ERR_NOMEM;
            if (keep != 0) std::memcpy(bigger, c.record, keep);
            VK_FREE(c.record);
            c.record = bigger;
            c.record_capacity = count;
        }
        c.phase = phase;
        c.record_have = keep;
        c.record_need = count;
        return ZIP_OK;
    }

    // The record that begins with `signature`, in the order the end of an
    // archive allows.
    static int32_t begin_record(DirectoryCheck &c, uint32_t signature, uint64_t offset) {
        if (signature == kCentralHeaderSig) {
            if (c.has_zip64_end) return ZIP_ERR_FORMAT;
            return expect(c, Phase::kCentralFixed, central::kLength);
        }
        if (!c.directory_ended) {
            c.directory_end = offset;
            c.directory_ended = true;
        }
        if (signature == kZip64EndOfCentralDirSig) {
            if (c.has_zip64_end) return ZIP_ERR_FORMAT;
            c.has_zip64_end = true;
            c.zip64_end_offset = offset;
            return expect(c, Phase::kZip64EndSize, zip64_end::kSizeFieldLength);
        }
        if (signature == kZip64LocatorSig) {
            if (!c.has_zip64_end || c.has_locator) return ZIP_ERR_FORMAT;
            c.has_locator = true;
            return expect(c, Phase::kLocator, zip64_locator::kLength);
        }
        if (signature == kEndOfCentralDirSig) {
            if (c.has_zip64_end != c.has_locator) return ZIP_ERR_FORMAT;
            return expect(c, Phase::kEndFixed, end_record::kLength);
        }
        return ZIP_ERR_FORMAT;
    }

    // The streamed entry whose local header is at `offset`, or null.
    static StreamedEntry *find_entry(DirectoryCheck &c, uint64_t offset) {
        size_t low = 0, high = c.count;
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            uint64_t at = c.entries[mid].local_header_offset;
            if (at == offset) return &c.entries[mid];
            if (at < offset) low = mid + 1;
            else high = mid;
        }
        return nullptr;
    }

    // One central header, fixed part and name and extra field in `record`.
    static int32_t check_central_header(DirectoryCheck &c) {
        const uint8_t *h = c.record;
        const uint8_t *name_field = h + central::kLength;
        size_t name_length = get16(h + central::kNameLength);
        HeaderExtras x;
        x.values = {get32(h + central::kUncompressedSize), get32(h + central::kCompressedSize),
                    get32(h + central::kLocalHeaderOffset), get16(h + central::kDiskNumberStart)};
        int32_t rc = read_header_extras(name_field + name_length, get16(h + central::kExtraLength),
                                        get16(h + central::kFlags), name_field, name_length, &x);
        if (rc != ZIP_OK) return rc;
        const Zip64Values &v = x.values;
        const uint8_t *name = x.unicode_name != nullptr ? x.unicode_name : name_field;
        size_t delivered_length = x.unicode_name != nullptr ? x.unicode_name_length : name_length;

        StreamedEntry *e = find_entry(c, v.local_header_offset);
        if (e == nullptr || e->claimed) return ZIP_ERR_FORMAT;
        bool encrypted = is_encrypted(get16(h + central::kFlags));
        bool agrees = get16(h + central::kMethod) == kMethodStored && v.disk_start == 0 &&
                      encrypted == e->encrypted && get32(h + central::kCrc32) == e->crc32 &&
                      v.compressed_size == e->compressed_size && v.uncompressed_size == e->uncompressed_size &&
                      keyed_digest(c.digest_key, name_field, name_length) == e->name_field_digest &&
                      std::memchr(name, 0, delivered_length) == nullptr &&
                      keyed_digest(c.digest_key, name, delivered_length) == e->delivered_name_digest;
        if (!agrees) return ZIP_ERR_FORMAT;
        e->claimed = true;
        e->version_made_by = get16(h + central::kVersionMadeBy);
        e->external_attributes = get32(h + central::kExternalAttributes);
        ++c.central_headers;
        return ZIP_OK;
    }

    static uint64_t directory_size(const DirectoryCheck &c) { return c.directory_end - c.directory_offset; }

    static int32_t check_zip64_end(const DirectoryCheck &c) {
        // `record` holds the record from its size field on.
        const uint8_t *r = c.record;
        bool agrees = get32(r + zip64_end::kThisDisk) == 0 && get32(r + zip64_end::kDirectoryDisk) == 0 &&
                      get64(r + zip64_end::kEntriesThisDisk) == c.count &&
                      get64(r + zip64_end::kEntriesTotal) == c.count &&
                      get64(r + zip64_end::kDirectorySize) == directory_size(c) &&
                      get64(r + zip64_end::kDirectoryOffset) == c.directory_offset;
        return agrees ? ZIP_OK : ZIP_ERR_FORMAT;
    }

    static int32_t check_locator(const DirectoryCheck &c) {
        const uint8_t *r = c.record;
        bool agrees = get32(r + zip64_locator::kEndRecordDisk) == 0 &&
                      get64(r + zip64_locator::kEndRecordOffset) == c.zip64_end_offset &&
                      get32(r + zip64_locator::kTotalDisks) <= 1;
        return agrees ? ZIP_OK : ZIP_ERR_FORMAT;
    }

    // A field of the end record holds its value, or the marker that sends
    // readers to the ZIP64 record, which then holds it.
    static bool end_field_agrees(const DirectoryCheck &c, uint64_t field, uint64_t marker, uint64_t value) {
        if (field == value && value != marker) return true;
        return field == marker && c.has_zip64_end;
    }

    static int32_t check_end_record(const DirectoryCheck &c) {
        const uint8_t *r = c.record;
        if (c.central_headers != c.count) return ZIP_ERR_FORMAT;
        bool agrees = end_field_agrees(c, get16(r + end_record::kThisDisk), kDiskMarker16, 0) &&
                      end_field_agrees(c, get16(r + end_record::kDirectoryDisk), kDiskMarker16, 0) &&
                      end_field_agrees(c, get16(r + end_record::kEntriesThisDisk), kMax16, c.count) &&
                      end_field_agrees(c, get16(r + end_record::kEntriesTotal), kMax16, c.count) &&
                      end_field_agrees(c, get32(r + end_record::kDirectorySize), kZip64Marker, directory_size(c)) &&
                      end_field_agrees(c, get32(r + end_record::kDirectoryOffset), kZip64Marker, c.directory_offset);
        return agrees ? ZIP_OK : ZIP_ERR_FORMAT;
    }

    // The current part of a record is complete: check it and say what comes
    // next.
    static int32_t complete_part(DirectoryCheck &c) {
        switch (c.phase) {
        case Phase::kSignature: return begin_record(c, get32(c.record), c.position - kSignatureLength);
        case Phase::kCentralFixed: {
            const uint8_t *h = c.record;
            size_t variable = size_t(get16(h + central::kNameLength)) + get16(h + central::kExtraLength);
            c.skip_left = get16(h + central::kCommentLength);
            // The fixed part stays in front of the name and extra field.
            return expect(c, Phase::kCentralVariable, central::kLength + variable, central::kLength);
        }
        case Phase::kCentralVariable: {
            int32_t rc = check_central_header(c);
            if (rc != ZIP_OK) return rc;
            c.phase = Phase::kCentralComment;
            return ZIP_OK;
        }
        case Phase::kZip64EndSize: {
            uint64_t size = get64(c.record + zip64_end::kSizeField);
            if (size < zip64_end::kRecordSize || size > kMaxZip64EndRecordSize) return ZIP_ERR_FORMAT;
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
    // comment the archive is over. That comment must not hold an end record
    // signature: tools that look for the end record from the back of the
    // archive would find that one instead, and read another directory.
    static int32_t pass_comment(DirectoryCheck &c, const uint8_t *bytes, size_t available, size_t *taken) {
        size_t take = c.skip_left < available ? size_t(c.skip_left) : available;
        if (c.phase == Phase::kEndComment) {
            for (size_t i = 0; i < take; ++i) {
                c.comment_window = c.comment_window >> 8 | uint32_t(bytes[i]) << 24;
                if (++c.comment_seen >= kSignatureLength && c.comment_window == kEndOfCentralDirSig)
                    return ZIP_ERR_FORMAT;
            }
        }
        c.skip_left -= take;
        c.position += take;
        *taken = take;
        if (c.skip_left != 0) return ZIP_OK;
        if (c.phase == Phase::kEndComment) {
            c.phase = Phase::kDone;
            return ZIP_OK;
        }
        return expect(c, Phase::kSignature, kSignatureLength);
    }
};

DirectoryCheck *DirectoryCheck::create() {
    void *block = VK_MALLOC(sizeof(DirectoryCheck));
    if (block == nullptr) return nullptr;
    DirectoryCheck *check = new (block) DirectoryCheck();
    // Without a random source the key stays zero: names are still compared,
    // only no longer secretly.
    uint8_t key[sizeof check->digest_key];
    tavix_random_fill(key, sizeof key);
    check->digest_key[0] = get64(key);
    check->digest_key[1] = get64(key + 8);
    return check;
}

void DirectoryCheck::destroy(DirectoryCheck *check) {
    if (check == nullptr) return;
    check->~DirectoryCheck();
    VK_FREE(check);
}

DirectoryCheck::~DirectoryCheck() {
    VK_FREE(entries);
    VK_FREE(record);
}

int32_t DirectoryCheck::add_entry(const uint8_t *name_field, size_t name_length, const char *delivered_name,
                                  uint32_t crc32, uint64_t compressed_size, uint64_t uncompressed_size,
                                  uint64_t local_header_offset, bool encrypted) {
    if (count == capacity) {
        size_t grown = capacity == 0 ? 64 : capacity * 2;
        if (grown > SIZE_MAX / sizeof(StreamedEntry)) return ZIP_ERR_NOMEM;
        StreamedEntry *bigger = static_cast<StreamedEntry *>(VK_MALLOC(grown * sizeof(StreamedEntry)));
        if (bigger == nullptr) return ZIP_ERR_NOMEM;
        if (count != 0) std::memcpy(bigger, entries, count * sizeof(StreamedEntry));
        VK_FREE(entries);
        entries = bigger;
        capacity = grown;
    }
    StreamedEntry &e = entries[count++];
    e.local_header_offset = local_header_offset;
    e.compressed_size = compressed_size;
    e.uncompressed_size = uncompressed_size;
    e.name_field_digest = keyed_digest(digest_key, name_field, name_length);
    e.delivered_name_digest =
        keyed_digest(digest_key, reinterpret_cast<const uint8_t *>(delivered_name), std::strlen(delivered_name));
    e.crc32 = crc32;
    e.external_attributes = 0;
    e.version_made_by = 0;
    e.encrypted = encrypted;
    e.claimed = false;
    return ZIP_OK;
}

int32_t DirectoryCheck::start(uint64_t offset, uint32_t signature) {
    directory_offset = offset;
    position = offset + kSignatureLength;
    int32_t rc = DirectoryInternals::begin_record(*this, signature, offset);
    if (rc != ZIP_OK) phase = Phase::kFailed;
    return rc == ZIP_ERR_NOMEM ? rc : ZIP_OK;
}

int32_t DirectoryCheck::feed(const uint8_t *bytes, size_t length) {
    while (length != 0) {
        if (phase == Phase::kDone || phase == Phase::kFailed) {
            phase = Phase::kFailed;
            return ZIP_ERR_FORMAT;
        }
        size_t take = 0;
        int32_t rc = ZIP_OK;
        if (phase == Phase::kCentralComment || phase == Phase::kEndComment) {
            rc = DirectoryInternals::pass_comment(*this, bytes, length, &take);
        } else {
            size_t wanted = record_need - record_have;
            take = wanted < length ? wanted : length;
            std::memcpy(record + record_have, bytes, take);
            record_have += take;
            position += take;
            if (record_have == record_need) rc = DirectoryInternals::complete_part(*this);
        }
        // A central header without a comment goes on to the next signature
        // at once, as an end record without one ends the archive.
        if (rc == ZIP_OK && (phase == Phase::kCentralComment || phase == Phase::kEndComment) && skip_left == 0) {
            size_t none;
            rc = DirectoryInternals::pass_comment(*this, bytes, 0, &none);
        }
        if (rc != ZIP_OK) {
            phase = Phase::kFailed;
            return rc;
        }
        bytes += take;
        length -= take;
    }
    return ZIP_OK;
}

int32_t DirectoryCheck::finish() const {
    if (phase == Phase::kDone) return ZIP_OK;
    return phase == Phase::kFailed ? ZIP_ERR_FORMAT : ZIP_ERR_TRUNCATED;
}

bool DirectoryCheck::attributes(uint64_t index, uint16_t *version_made_by, uint32_t *external_attributes) const {
    if (phase != Phase::kDone || index >= count) return false;
    *version_made_by = entries[index].version_made_by;
    *external_attributes = entries[index].external_attributes;
    return true;
}

// TODO(directory): the check's own words for what it refused.
const char *VarkelUnzip::directory_failure() const { return nullptr; }

}  // namespace varkel
