// The reader's check of the central directory and the end records.
//
// Other tools list and extract from the central directory, which they find
// by searching for the end record from the back of the input. The check
// makes sure that every such reader finds the records the stream showed,
// and nothing else:
//
//  - The central directory describes exactly the streamed entries: as many
//    headers as entries, and for each entry one header with its local header
//    offset, name field, name (the Unicode Path name where one applies),
//    CRC-32, both sizes, method, encryption and UTF-8 flags and AES field.
//  - After the entries come, in this order: central headers in any order,
//    [the ZIP64 end record, exactly 44 bytes after its size field, then its
//    locator], the end record and its comment. The ZIP64 end record, its
//    locator and the end record agree with the directory.
//  - No end record, ZIP64 end record or locator signature starts anywhere
//    from the first central header to the end of the input except at the
//    true records: not in a central header's extra field or comment, not
//    inside the end record's own fields (a comment length of 0x4B50 followed
//    by a comment starting 05 06 spells one), not in its comment, and so not
//    in the 20 bytes before a plain end record where a locator is looked for.
//    A searching reader can then find no other end record, and a reader that
//    takes the ZIP64 end record from right before the locator finds the
//    true one, since that record has no extensible data.
//  - A central header holds at most one ZIP64 field and one Unicode Path
//    field: readers that take the first and readers that take the last
//    would otherwise read two archives.
//  - After the end record's comment only NUL bytes may follow, up to the
//    next multiple of 10,240 bytes of the whole input: the block that tar
//    writers pad a pipe's output to.
//
// Constant memory. Instead of a record per streamed entry, the check keeps
// the sum, mod the prime p = 2^64 - 59, of a keyed 64-bit digest
// (SipHash-2-4) of each streamed entry's facts, and the same sum over the
// central headers; at the end the sums and the counts must be equal. An
// entry's facts are digested as one message, the fixed fields and the
// lengths first, then the bytes of the name field, of a name that differs
// from it and of the AES field, so that different facts are different
// messages. The local header offsets of the streamed entries rise, so the
// entries' facts are all different. A central directory that misses a
// header, doubles one, alters one or lists another entry, with the count
// unchanged, differs from the streamed set by a multiset difference: some
// facts t appear c_t != 0 more (or fewer) times. The sums are then equal
// only if the sum of c_t * D(t) is 0 mod p, where the D(t) are the digests
// of facts that were never streamed together with those that were. The key
// is drawn for each reader and never leaves it, so a forger who writes the
// directory before the key exists cannot aim at the sum: to it each D(t) is
// an independent uniform 64-bit value, and since every c_t lies below p (it
// is below the entry count) it has an inverse mod p, so c_t * D(t) hits one
// fixed value mod p with probability at most 2^-63. A wrong directory
// passes with probability at most 2^-63, where the records it replaces
// caught the same faults with certainty: the price of a few dozen bytes in
// all instead of per entry. Headers in another order are the same set and
// pass, as they did; values moved from one header to another (two names
// swapped, say) change the facts of both and are caught like any other
// alteration.
#ifndef VARKEL_ZIP_DIRECTORY_H
#define VARKEL_ZIP_DIRECTORY_H

#include <cstddef>
#include <cstdint>

#include "varkel.h"
#include "zip_format.h"

namespace varkel {

// One entry in the terms that its local header and its central header both
// state: what the stream showed, or what a central header says.
struct EntryFacts {
    uint64_t local_header_offset;
    const uint8_t *name_field;  // the header's name field as stored
    size_t name_field_length;
    const uint8_t *name;  // the Unicode Path name where one applies, else the name field
    size_t name_length;
    uint16_t flags;   // general purpose flags: the encryption and UTF-8 bits count
    uint16_t method;  // as the header states it
    uint32_t crc32;   // the values that counted, a data descriptor's where it had one
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    const uint8_t *aes_field;  // the data of the AES field (0x9901), or null
    size_t aes_length;
};

class DirectoryCheck {
public:
    using CentralFn = int32_t (*)(void *user, const varkel_central_entry *entry);

    // `fn`, when not null, gets each central header as it is read, its name
    // as file_begin receives names (`utf8_names`: under set_utf8_names).
    // Null without memory.
    static DirectoryCheck *create(CentralFn fn = nullptr, void *user = nullptr, bool utf8_names = false);
    static void destroy(DirectoryCheck *check);  // accepts null

    // One entry as the stream showed it; needs no memory.
    void add_entry(const EntryFacts &facts);

    // The entries have ended at a record with `signature` (a central header
    // or an end record) at stream offset `offset`; the signature itself has
    // been taken. The bytes after it come through feed(). ZIP_OK or
    // ZIP_ERR_NOMEM.
    int32_t start(uint64_t offset, uint32_t signature);
    // ZIP_OK, or at the first disagreement ZIP_ERR_FORMAT (ZIP_ERR_EXTRA for a
    // malformed extra field, ZIP_ERR_NOMEM, or the central callback's stop
    // code); the caller latches a failure.
    int32_t feed(const uint8_t *bytes, size_t length);
    // The input has ended: ZIP_OK when the end records and the comment came
    // whole and agreed with the entries, ZIP_ERR_TRUNCATED when the input
    // stopped before, ZIP_ERR_FORMAT for a disagreement found only now.
    int32_t finish();

    // What the check refused, in a few words; null while it refused nothing.
    const char *failure() const;

    // During the central callback: the version made by and the external
    // attributes of the header handed over, which is the `index`-th of the
    // directory. False at any other time.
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
        kTrailing,  // after the end record's comment: padding at most
        kFailed
    };

    // A sum of 64-bit digests, mod p, and a sum of the offsets' keyed
    // mixes, which only tells which refusal to name.
    struct Sum {
        uint64_t digests = 0;
        uint64_t offsets = 0;
        uint64_t count = 0;
    };

    uint64_t digest_key[2] = {0, 0};  // the entries' facts
    uint64_t offset_key[2] = {0, 0};  // the offsets alone
    Sum streamed;
    Sum listed;

    CentralFn central_fn = nullptr;
    void *central_user = nullptr;
    bool utf8_names = false;
    char *name_text = nullptr;  // the callback's NUL-terminated name
    zipfmt::DosHourCache callback_hour = {0, 0};  // the callback's DOS times as local time
    size_t name_text_capacity = 0;
    bool in_central_callback = false;
    const uint8_t *central_header = nullptr;  // during the callback: the header handed over

    Phase phase = Phase::kFailed;
    uint8_t *record = nullptr;  // the current record, without its signature
    size_t record_capacity = 0;
    size_t record_have = 0;
    size_t record_need = 0;
    uint64_t skip_left = 0;  // comment bytes still to pass
    uint64_t signature_at = 0;  // where the record signature being read begins
    uint8_t tail[3] = {0, 0, 0};  // the last bytes fed, where a signature may begin
    uint8_t tail_length = 0;

    uint64_t position = 0;  // stream offset of the next byte fed
    uint64_t directory_offset = 0;
    uint64_t directory_end = 0;  // offset just after the last central header
    bool directory_ended = false;
    uint64_t zip64_end_offset = 0;
    bool has_zip64_end = false;
    bool has_locator = false;
    uint64_t archive_end = 0;       // offset after the end record's comment
    uint64_t trailing = 0;          // bytes after it
    bool trailing_nonzero = false;  // one of them is not NUL

    // What was refused, and the values that its text names.
    uint8_t cause = 0;
    uint64_t cause_values[2] = {0, 0};
    mutable char text[128] = {};
};

}  // namespace varkel

#endif
