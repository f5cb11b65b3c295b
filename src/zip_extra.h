// The extra fields of a local or central header, read once, the same way for
// the streaming reader and for the central directory check: the ZIP64
// extended information, the Unicode Path field and the extended timestamp.
//
// A header that holds one of these fields twice is refused: where one reader
// takes the first and another the last, the header has two meanings.
#ifndef VARKEL_ZIP_EXTRA_H
#define VARKEL_ZIP_EXTRA_H

#include <cstddef>
#include <cstdint>

#include "zip_aes.h"

namespace varkel {
namespace zipfmt {

// The values a ZIP64 field stands in for, in the order the field holds them.
// Each is read from the field only when the header's own field holds the
// marker (0xFFFFFFFF, or 0xFFFF for the disk number); a local header has no
// offset or disk number and gives 0 for both.
struct Zip64Values {
    uint64_t uncompressed_size;
    uint64_t compressed_size;
    uint64_t local_header_offset;
    uint32_t disk_start;
};

// What a header's extra field says.
struct HeaderExtras {
    // In: the header's own values; out: those the ZIP64 field replaced.
    Zip64Values values;
    // The header carries a ZIP64 field (a data descriptor after its data then
    // has 8-byte sizes).
    bool has_zip64;
    // The UTF-8 name of a Unicode Path field that belongs to the header's
    // name field, or null. Never holds a NUL.
    const uint8_t *unicode_name;
    size_t unicode_name_length;
    // The extended timestamp's modification time, in seconds since the
    // epoch, when the field has one.
    bool has_mtime;
    int64_t mtime;
    // The ID of a field met a second time, which refused the header; 0 when
    // none was.
    uint16_t repeated_id;
    // The AES field (0x9901) of an AES entry, when the header has one.
    bool has_aes;
    aes::Field aes;
};

// Reads the `length` bytes of a header's extra field into *extras, whose
// `values` the caller has set from the header. `flags` and the raw name
// field are the header's own: a Unicode Path field applies when its CRC-32 is
// that of the name field and flag bit 11 (the name field is UTF-8 already)
// is clear; under bit 11 the field is passed over like any unknown one.
// Results:
//   ZIP_OK
//   ZIP_ERR_EXTRA   a field list that breaks off (1 to 3 bytes left over,
//                   or a data size beyond the end), a ZIP64 field too short
//                   for a value it must hold, a Unicode Path field of fewer
//                   than 6 data bytes;
//   ZIP_ERR_FORMAT  a second ZIP64, Unicode Path, extended timestamp or AES
//                   field; a Unicode Path field of a version other than 1;
//                   an applying Unicode Path name that holds a NUL; an AES
//                   field that aes::parse_field refuses (ZIP_ERR_EXTRA for
//                   a size other than 7).
// An extended timestamp too short for its time is passed over.
int32_t read_header_extras(const uint8_t *field, size_t length, uint16_t flags, const uint8_t *name_field,
                           size_t name_length, HeaderExtras *extras);

}  // namespace zipfmt
}  // namespace varkel

#endif
