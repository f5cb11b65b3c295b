// The reader's check of the central directory: what the stream showed of
// each entry is kept, a few dozen bytes an entry, and the central directory
// and the end records that follow the entries must describe exactly those
// entries. Other tools list and extract from the central directory, so an
// archive whose local records say something else is refused rather than read
// differently from them.
#ifndef VARKEL_ZIP_DIRECTORY_H
#define VARKEL_ZIP_DIRECTORY_H

#include <cstddef>
#include <cstdint>

namespace varkel {

struct StreamedEntry;

// SipHash-2-4 of `length` bytes under a 128-bit key.
uint64_t keyed_digest(const uint64_t key[2], const uint8_t *bytes, size_t length);

class DirectoryCheck {
public:
    static DirectoryCheck *create();             // null without memory
    static void destroy(DirectoryCheck *check);  // accepts null

    // One entry as the stream showed it: the raw name field of its local
    // header, the name the reader delivered, and the values that counted
    // (a data descriptor's, where it had one). ZIP_OK or ZIP_ERR_NOMEM.
    int32_t add_entry(const uint8_t *name_field, size_t name_length, const char *delivered_name, uint32_t crc32,
                      uint64_t compressed_size, uint64_t uncompressed_size, uint64_t local_header_offset,
                      bool encrypted);

    // The entries have ended at a record with `signature` (a central header
    // or an end record) at stream offset `offset`; the signature itself has
    // been taken. The bytes after it come through feed().
    void start(uint64_t offset, uint32_t signature);
    // ZIP_OK, or at the first disagreement ZIP_ERR_FORMAT (ZIP_ERR_EXTRA for a
    // malformed extra field, ZIP_ERR_NOMEM); the caller latches a failure.
    int32_t feed(const uint8_t *bytes, size_t length);
    // The input has ended: ZIP_OK when the end record and its comment came
    // whole and agreed, ZIP_ERR_TRUNCATED when the input stopped before.
    int32_t finish() const;

    // What the central directory gave the `index`-th streamed entry; false
    // before the end record has been checked or for an index out of range.
    bool attributes(uint64_t index, uint16_t *version_made_by, uint32_t *external_attributes) const;

private:
    DirectoryCheck() = default;
    ~DirectoryCheck();
    friend struct DirectoryInternals;

    // The phase of the parse: which record, or which part of it, comes next.
    enum class Phase : uint8_t {
        kSignature,
        kCentralFixed,
        kCentralVariable,
        kCentralComment,
        kZip64EndSize,
        kZip64EndRest,
        kLocator,
        kEndFixed,
        kEndComment,
        kDone,
        kFailed
    };

    uint64_t digest_key[2] = {0, 0};
    StreamedEntry *entries = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    Phase phase = Phase::kFailed;
    uint8_t *record = nullptr;  // the current record, without its signature
    size_t record_capacity = 0;
    size_t record_have = 0;
    size_t record_need = 0;
    uint64_t skip_left = 0;  // comment bytes still to pass

    uint64_t position = 0;  // stream offset of the next byte fed
    uint64_t directory_offset = 0;
    uint64_t directory_end = 0;  // offset just after the last central header
    bool directory_ended = false;
    uint64_t central_headers = 0;
    uint64_t zip64_end_offset = 0;
    bool has_zip64_end = false;
    bool has_locator = false;
};

}  // namespace varkel

#endif
