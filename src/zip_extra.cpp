// One reading of the extra fields that the library interprets. The walk
// first finds each of them (refusing a second one), then reads them; the
// Unicode Path field is compared with the raw name field alone, so that no
// field can rename what another field named.
#include "zip_extra.h"

#include <cstring>

#include "varkel.h"
#include "zip_format.h"

namespace varkel {
namespace zipfmt {

namespace {

constexpr uint16_t kDiskMarker16 = 0xFFFF;

// A field's data, once found.
struct Found {
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool present() const { return data != nullptr; }
};

// Records the data of a field met for the first time; a second one is
// refused.
int32_t note_once(Found *slot, const uint8_t *data, size_t size) {
    if (slot->present()) return ZIP_ERR_FORMAT;
    // A field of 0 data bytes still counts as met.
    static const uint8_t kNone = 0;
    slot->data = size != 0 ? data : &kNone;
    slot->size = size;
    return ZIP_OK;
}

// The values whose header fields hold the marker, each 8 bytes (the disk
// number 4) in their fixed order; the rest of the field is not needed.
int32_t read_zip64(Found field, Zip64Values *v) {
    struct Slot {
        bool wanted;
        size_t width;
        uint64_t *wide;
        uint32_t *narrow;
    } slots[] = {
        {v->uncompressed_size == kZip64Marker, 8, &v->uncompressed_size, nullptr},
        {v->compressed_size == kZip64Marker, 8, &v->compressed_size, nullptr},
        {v->local_header_offset == kZip64Marker, 8, &v->local_header_offset, nullptr},
        {v->disk_start == kDiskMarker16, 4, nullptr, &v->disk_start},
    };
    const uint8_t *data = field.data;
    size_t size = field.size;
    for (const Slot &slot : slots) {
        if (!slot.wanted) continue;
        if (size < slot.width) return ZIP_ERR_EXTRA;
        if (slot.wide != nullptr) *slot.wide = get64(data);
        else *slot.narrow = get32(data);
        data += slot.width;
        size -= slot.width;
    }
    return ZIP_OK;
}

// Version 1, then the CRC-32 of the name field it belongs to, then the
// UTF-8 name. A field of another name is left alone.
int32_t read_unicode_path(Found field, const uint8_t *name_field, size_t name_length, HeaderExtras *x) {
    if (field.size < kUnicodePathPrefixLength + 1) return ZIP_ERR_EXTRA;
    if (field.data[0] != kUnicodePathVersion) return ZIP_ERR_FORMAT;
    if (name_crc32(name_field, name_length) != get32(field.data + 1)) return ZIP_OK;
    const uint8_t *name = field.data + kUnicodePathPrefixLength;
    size_t length = field.size - kUnicodePathPrefixLength;
    // A NUL would cut the name short of what other tools see.
    if (std::memchr(name, 0, length) != nullptr) return ZIP_ERR_FORMAT;
    x->unicode_name = name;
    x->unicode_name_length = length;
    return ZIP_OK;
}

void read_timestamp(Found field, HeaderExtras *x) {
    if (field.size < kTimestampMtimeLength || (field.data[0] & kTimestampHasMtime) == 0) return;
    x->has_mtime = true;
    x->mtime = int32_t(get32(field.data + 1));
}

}  // namespace

int32_t read_header_extras(const uint8_t *field, size_t length, uint16_t flags, const uint8_t *name_field,
                           size_t name_length, HeaderExtras *extras) {
    extras->has_zip64 = false;
    extras->unicode_name = nullptr;
    extras->unicode_name_length = 0;
    extras->has_mtime = false;
    extras->mtime = 0;
    extras->repeated_id = 0;
    extras->has_aes = false;
    Found zip64, unicode, timestamp, aes_field;
    int32_t rc = walk_extra_fields(field, length, [&](uint16_t id, const uint8_t *data, size_t size) {
        Found *slot = id == kZip64ExtraId          ? &zip64
                      : id == kUnicodePathExtraId  ? &unicode
                      : id == kExtendedTimestampId ? &timestamp
                      : id == aes::kExtraId        ? &aes_field
                                                   : nullptr;
        if (slot == nullptr || note_once(slot, data, size) == ZIP_OK) return int32_t(ZIP_OK);
        extras->repeated_id = id;
        return int32_t(ZIP_ERR_FORMAT);
    });
    if (rc != ZIP_OK) return rc;
    if (zip64.present()) {
        extras->has_zip64 = true;
        rc = read_zip64(zip64, &extras->values);
        if (rc != ZIP_OK) return rc;
    }
    if (unicode.present() && (flags & kFlagUtf8Name) == 0) {
        rc = read_unicode_path(unicode, name_field, name_length, extras);
        if (rc != ZIP_OK) return rc;
    }
    if (timestamp.present()) read_timestamp(timestamp, extras);
    if (aes_field.present()) {
        extras->has_aes = true;
        return aes::parse_field(aes_field.data, aes_field.size, &extras->aes);
    }
    return ZIP_OK;
}

}  // namespace zipfmt
}  // namespace varkel
