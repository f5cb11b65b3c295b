/*
 * libvarkel: stored (uncompressed) ZIP archives for stdio streams.
 *
 *  - varkel::VarkelZip writes an archive to a stream that is only appended to
 *    (a pipe is fine), with ZIP64 sizes and offsets where they are needed, CP437
 *    names plus a Unicode Path field, and optional traditional encryption.
 *  - varkel::VarkelUnzip is a push-driven streaming reader: feed it chunks of any
 *    size and it calls file_begin / file_data / file_end for every entry.
 *  - zip_store_stream_* is a flat C interface over the writer for building an
 *    archive from directory trees, and varkel_reader_* one over the reader.
 *
 * Every operation that can fail returns one of the ZIP_* result codes below.
 * Objects are single-threaded: use one object per thread.
 *
 * This header compiles as C (result codes and the flat interfaces) and as
 * C++.
 */
#ifndef VARKEL_H
#define VARKEL_H

#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#define VARKEL_API
#elif defined(__GNUC__)
#define VARKEL_API __attribute__((visibility("default")))
#else
#define VARKEL_API
#endif

/* Result codes. ZIP_OK is success; every failure is negative. */
#define ZIP_OK 0
#define ZIP_MORE 1 /* reader-internal: more input needed; never returned to callers */
#define ZIP_ERR_FAILED (-1)
#define ZIP_ERR_NOMEM (-2)
#define ZIP_ERR_OPEN (-3)
#define ZIP_ERR_WRITE (-4)
#define ZIP_ERR_FORMAT (-5)
#define ZIP_ERR_EXTRA (-6)
#define ZIP_ERR_CRC (-7) /* CRC-32 mismatch; for an AES entry, authentication failed */
#define ZIP_ERR_TRUNCATED (-8)
#define ZIP_ERR_PASSWORD (-9) /* no password set, or a wrong one */
#define ZIP_ERR_METHOD (-10)  /* an entry compressed with a method this library does not read */

/* Encryption of an entry: what VarkelZip::set_encryption chooses and
 * VarkelUnzip::entry_encryption reports. */
#define VARKEL_ENCRYPTION_NONE 0
#define VARKEL_ENCRYPTION_TRADITIONAL 1 /* the PKWARE stream cipher */
#define VARKEL_ENCRYPTION_AES128 2      /* WinZip AE-1/AE-2 */
#define VARKEL_ENCRYPTION_AES192 3
#define VARKEL_ENCRYPTION_AES256 4

/* The size file_begin announces for an entry whose size the local header does
 * not give (it follows the data in a data descriptor). */
#define VARKEL_SIZE_UNKNOWN UINT64_MAX

/* The time VarkelUnzip::entry_mtime gives when the entry has none: its DOS
 * date and time name no real moment (month 0, 30 February, hour 24, ...). */
#define VARKEL_TIME_UNKNOWN INT64_MIN

/* One central directory header, as the reader's central callback gets it;
 * valid during the call only. */
struct varkel_central_entry {
    uint64_t header_offset;       /* of its local header: entry_header_offset() */
    const char *name;             /* as file_begin received it */
    uint16_t version_made_by;
    uint16_t flags;
    uint16_t method;
    uint32_t external_attributes; /* Unix mode in the upper 16 bits when made on Unix */
    uint32_t crc32;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    int64_t mtime;                /* seconds since the epoch, as entry_mtime() */
};
typedef struct varkel_central_entry varkel_central_entry;

#ifdef __cplusplus
extern "C" {
#endif
/* A short English text for a result code, without a capital or a full stop,
 * for messages such as "a.zip: CRC-32 mismatch":
 *   ZIP_OK             "success"
 *   ZIP_MORE           "more input needed"
 *   ZIP_ERR_FAILED     "operation failed"
 *   ZIP_ERR_NOMEM      "out of memory"
 *   ZIP_ERR_OPEN       "cannot open or read the file"
 *   ZIP_ERR_WRITE      "cannot write the archive"
 *   ZIP_ERR_FORMAT     "not in a form this reader accepts"
 *   ZIP_ERR_EXTRA      "malformed extra field"
 *   ZIP_ERR_CRC        "CRC-32 mismatch"
 *   ZIP_ERR_TRUNCATED  "the archive ends too early"
 *   ZIP_ERR_PASSWORD   "encrypted, and no password or a wrong one"
 *   ZIP_ERR_METHOD     "compressed with a method this library does not read"
 * Returns that static text, never null: "unknown result code" for any
 * other value. */
VARKEL_API const char *varkel_result_text(int32_t code);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

#include <cstddef>

namespace varkel {

struct FileEntry;
struct InputBuffer;
class DirectoryCheck;
namespace aes {
struct Reading;
class KeysAhead;
}

/*
 * Base of writer and reader: the password, the traditional-encryption keys and
 * the count of bytes written to the output.
 */
class VARKEL_API Varkel {
public:
    /* No password, keys 0, nothing written. */
    Varkel();
    /* Wipes and frees the password. */
    virtual ~Varkel();
    Varkel(const Varkel &) = delete;
    Varkel &operator=(const Varkel &) = delete;

    /* Replaces the password with a copy of `password` (the old copy is
     * overwritten with zeros before it is freed). Null removes it; the empty
     * string is a password. Returns ZIP_OK, or ZIP_ERR_NOMEM when the copy
     * cannot be made: then no password is held. */
    int32_t set_password(const char *password);
    /* Returns whether a password is held. */
    bool has_password() const;

    /* Each returns `v` with its byte order reversed. */
    static uint16_t swap16(uint16_t v);
    static uint32_t swap32(uint32_t v);
    static uint64_t swap64(uint64_t v);

protected:
    /* Traditional PKWARE encryption, for the derived classes: init_keys
     * starts a key stream from the password (nothing happens without one);
     * update_keys takes each plain byte; decrypt_byte returns the next
     * keystream byte and changes nothing. */
    void init_keys();
    void update_keys(uint8_t c);
    uint8_t decrypt_byte() const;

    uint32_t key0, key1, key2;
    char *password;
    uint64_t bytes_written;
};

/*
 * Archive writer. Entries are written at once, each local header followed by
 * its data; close() writes the central directory and the end records and
 * removes the password. The stream is never sought, read or flushed, and the
 * caller closes it after destroying the writer.
 *
 * Failures are latched: once a write to the stream has failed (ZIP_ERR_WRITE;
 * a record may be cut short there) or an allocation has (ZIP_ERR_NOMEM,
 * set_password's too, so that no entry meant to be encrypted is written in
 * the clear), every later add, add_file, add_dir, add_stream and close()
 * returns that first failure and writes nothing more: the stream ends where
 * the failure left it, without a central directory. Other failures of an add
 * (ZIP_ERR_OPEN, ZIP_ERR_CRC, ZIP_ERR_FAILED) leave the archive sound, the
 * entry unlisted, and the writer usable.
 */
class VARKEL_API VarkelZip : public Varkel {
public:
    /* A writer on `fp`, open for writing; writes nothing yet. The stream's
     * position now is offset 0 of the archive. */
    explicit VarkelZip(FILE *fp);
    /* Frees what close() did not; writes nothing (without close() the
     * archive has no central directory). */
    ~VarkelZip() override;

    /* Adds a stored entry named `name` (UTF-8), or `path` when name is null.
     * A file's contents are read from `path` (opened close-on-exec); a
     * directory's path only gives the modification time. Encrypted when a
     * password is set. Returns:
     *   ZIP_OK          the entry is written and listed;
     *   ZIP_ERR_OPEN    the file cannot be opened, read or read again;
     *   ZIP_ERR_CRC     the file's bytes changed between the two reads (see
     *                   add_stream);
     *   ZIP_ERR_FAILED  a null path, a name that is not valid UTF-8 or too
     *                   long, no random bytes for an encrypted entry, or the
     *                   writer closed: nothing is written;
     *   ZIP_ERR_NOMEM   nothing is written; latched;
     *   ZIP_ERR_WRITE   the output failed; what was written stays; latched;
     *   or the failure latched before, writing nothing. */
    int32_t add(bool is_dir, const char *path, const char *name);
    /* Returns add(false, path, name). */
    int32_t add_file(const char *path, const char *name);
    /* Like add(true, ...), with "/" appended to the name (or, without one, to
     * the path that names the entry) where it is missing. Returns add's
     * result, or ZIP_ERR_FAILED for a null path or when the name with "/"
     * cannot be made (not latched; nothing is written). */
    int32_t add_dir(const char *path, const char *name);
    /* Adds a file entry named `name` (UTF-8, not null) from `source`, a stream
     * the caller has opened for reading and still owns: it is never closed
     * here, and it may be a file, an fmemopen buffer or a pipe.
     *
     * The entry holds the bytes from the stream's current position to its
     * end. They are read twice, because the local header, which holds their
     * CRC-32 and size, comes before them: once for CRC-32 and size, then,
     * after seeking back to the starting position, once more to copy them.
     * A source whose bytes fit the writer's buffer (64 KiB) is read only
     * once and need not be seekable.
     *
     * `mtime` is the modification time in seconds since the epoch, stored as
     * local DOS time like a file's (and in UTC with set_exact_times()).
     * With set_store_modes() on, `mode`'s permission bits (07777) are
     * stored, as a regular file's, unless its file-type bits say a symbolic
     * link (S_IFLNK, 0120000): the entry is then a link entry, with 0120000
     * and the permission bits in its external attributes, and the stream
     * holds the link's target (what readlink() gives, without a NUL), which
     * becomes the entry's data, as unzip and bsdtar store and restore links.
     * Any other file type is stored as a regular file's. With the switch off
     * a link's target is stored as an ordinary file.
     *
     * Returns, and where it leaves stream and archive:
     *   ZIP_OK          the entry is written and listed; the stream stands
     *                   after the last byte stored.
     *   ZIP_ERR_OPEN    a read error, or a source larger than the buffer
     *                   that cannot seek back (a pipe, a FIFO). From the
     *                   first read nothing is written; from the second, as
     *                   for ZIP_ERR_CRC.
     *   ZIP_ERR_CRC     the second read gave other bytes than the first, or
     *                   fewer: the source changed while it was read. The
     *                   entry's local record has been written whole, as
     *                   long as its header says (missing bytes as zeros), and
     *                   counted in bytes_written, but it is not listed in
     *                   the central directory. Bytes appended to the source
     *                   after the first read are not read.
     *   ZIP_ERR_FAILED  a null source or name, a name that is not valid
     *                   UTF-8 or too long, no random bytes for an encrypted
     *                   entry, or the writer closed: nothing is read or
     *                   written.
     *   ZIP_ERR_NOMEM   nothing is written; latched.
     *   ZIP_ERR_WRITE   the output failed; what was written stays; latched.
     *   or the failure latched before: nothing is read or written.
     * On every failure the entry is not listed, and the stream's position is
     * unspecified. */
    int32_t add_stream(FILE *source, const char *name, int64_t mtime, uint32_t mode);
    /* Writes the central directory of the entries listed and the end records
     * (an archive without entries is the 98 bytes of the end records alone),
     * frees the list and removes the password, whatever the result. Returns
     * ZIP_OK; ZIP_ERR_WRITE or ZIP_ERR_NOMEM (a name's copy) when writing
     * them failed, the stream then ending where it failed; or the failure
     * latched before, writing nothing. A second close() writes nothing and
     * returns the first one's result; so does every add after close(), or
     * ZIP_ERR_FAILED when the close succeeded. */
    int32_t close();
    /* As Varkel::set_password, and a ZIP_ERR_NOMEM is latched (see above).
     * Returns ZIP_OK or ZIP_ERR_NOMEM. */
    int32_t set_password(const char *password);

    /* Off by default, which keeps the fixed attributes 0664 / 0775. On: each
     * entry's external attributes hold its permission bits (07777) with the
     * file-type bits (0100000 file, 0040000 directory, 0120000 a link
     * entry from add_stream()) in the upper 16 bits, as Unix tools restore
     * them: from the file's own status for add() and add_file(), from
     * `mode` for add_stream(). Applies to the entries added while it is on. */
    void set_store_modes(bool on);
    /* Off by default: names are stored in CP437 ("_" for what it lacks) with
     * a Unicode Path field holding the UTF-8 name. On: a name that CP437
     * cannot hold exactly is stored in UTF-8 in the name field, with general
     * purpose flag bit 11 and without a Unicode Path field (which then says
     * nothing more); names that CP437 holds exactly are stored as before.
     * Applies to the entries added while it is on. */
    void set_utf8_names(bool on);
    /* Off by default. On: each entry added while it is on carries the
     * extended timestamp field (0x5455: flags 1, then the modification time
     * in UTC seconds, 4 bytes) in the local and the central header, beside
     * the DOS time, as Info-ZIP's zip writes it. Readers take those 4 bytes
     * as signed or as unsigned, so only a time from 1970 to 2038-01-19
     * 03:14:07 UTC is written there; an entry of another time (or of none,
     * when a path's status cannot be read) has its DOS time alone. The
     * field's 9 bytes shorten the longest name taken by as many. Off, the
     * bytes written are those of a writer without the switch. */
    void set_exact_times(bool on);
    /* How entries added from now on are encrypted once a password is set:
     * VARKEL_ENCRYPTION_TRADITIONAL (the default) or VARKEL_ENCRYPTION_AES256.
     * Returns ZIP_OK, or ZIP_ERR_FAILED for any other value or for AES in a
     * build without it (the choice then stays as it was).
     *
     * AES-256 entries are WinZip AE-2: method 99 with the 0x9901 field in
     * both headers, CRC-32 0, and as data a fresh random salt, a password
     * verifier, the data under AES-256 in counter mode and an HMAC-SHA1 code
     * over it (compressed size = size + 28). A regular file is read once:
     * the header takes its size from its status, and a file that then holds
     * more or fewer bytes gives ZIP_ERR_CRC (written as for add_stream).
     * Other streams are sized by reading them as add_stream says. An entry
     * whose salt cannot be drawn is not written: ZIP_ERR_FAILED. */
    int32_t set_encryption(int32_t method);
    /* 0 by default: an AES entry's keys (PBKDF2, 1,000 rounds of HMAC-SHA1)
     * are derived in the calling thread as it is added. With a count of 1 to
     * 16, as many threads derive the keys of the AES entries to come, each
     * from a salt drawn in the order of adding, while entries are written;
     * an entry gets the bytes it would get without them from the same salt.
     * The threads start with the first AES entry added after this call and
     * end, their copy of the password wiped, at close(), at the next change
     * of the count or the password, or in the destructor. Where no thread
     * can start, the keys are derived in the calling thread. */
    void set_key_threads(unsigned count);

protected:
    /* For derived classes: each writes to the stream, adding every byte that
     * reaches it, also of a short write, to bytes_written, and returns ZIP_OK
     * or ZIP_ERR_WRITE (latched only when an add or close meets it). */
    int32_t write_signature(uint32_t signature);
    int32_t write_bytes(const void *bytes, size_t length);
    /* Frees the list of entries not yet written to the central directory. */
    void free_files();

    FILE *fp;
    FileEntry *files;

private:
    friend struct ZipWriterInternals; /* helpers of zip_zip.cpp */
    void end_key_threads();
    FileEntry *files_tail; /* last entry, so appending is constant time */
    bool store_modes_ = false;
    bool utf8_names_ = false;
    bool exact_times_ = false;
    int32_t encryption_ = VARKEL_ENCRYPTION_TRADITIONAL;
    int32_t failure_ = ZIP_OK; /* the first failed write or allocation, latched */
    bool closed_ = false;      /* close() has run */
    unsigned key_threads_ = 0;
    aes::KeysAhead *keys_ahead_ = nullptr; /* the threads of set_key_threads, once started */
};

/*
 * Streaming reader. Derive from it and implement the three callbacks; feed the
 * archive through data() in chunks of any size, then call close() once. The
 * callbacks run inside data() and close(), on the calling thread; calling
 * data() or close() from a callback is refused with ZIP_ERR_FAILED.
 *
 *  file_begin(name, size)  once per entry before its data; size is the
 *                          uncompressed size (an encryption header not
 *                          counted), VARKEL_SIZE_UNKNOWN when only a data
 *                          descriptor after the data tells it
 *  file_data(bytes, 1)     once for every data byte, in order, decrypted
 *                          (runs of bytes with set_deliver_runs); `bytes`
 *                          is valid during the call only
 *  file_end(status)        exactly once for every entry whose file_begin
 *                          returned 0 (provided close() is called): ZIP_OK
 *                          when the data and its CRC-32 (and a data
 *                          descriptor) agree, else the reason: ZIP_ERR_CRC,
 *                          ZIP_ERR_FORMAT (a descriptor that disagrees),
 *                          ZIP_ERR_METHOD (a compressed entry stepped over,
 *                          see set_skip_compressed), ZIP_ERR_TRUNCATED (from
 *                          close(), the input ended inside the entry), or
 *                          file_data's own refusal
 *
 * A callback returns 0 to go on; a negative value stops the reader with that
 * value, a positive one with ZIP_ERR_FAILED. file_end's answer counts only
 * for ZIP_OK. Errors are latched: every later call returns the first one.
 *
 * Names. file_begin's name is NUL-terminated and owned by the reader. It
 * stays valid until a later data() call reads the next entry's local header,
 * or the reader is destroyed: through the entry's file_end, and after data()
 * or close() has returned (entry_name() gives the same pointer). A name has
 * 1 to 65,535 bytes (a Unicode Path name may be longer); one holding a NUL is
 * refused (ZIP_ERR_FORMAT). A name ending in "/" is a directory entry, whose
 * size is 0; the reader delivers it like any other entry and never looks at
 * a name's path. A name is, in each case:
 *   - with set_utf8_names: UTF-8, always (see there);
 *   - without it, under flag bit 11: the name field, which the writer says
 *     is UTF-8 (not checked);
 *   - without it, with a Unicode Path field whose CRC-32 is that of the name
 *     field: that field's UTF-8 name (the field is ignored under bit 11);
 *   - otherwise the name field's bytes unchanged: CP437 by the format's
 *     definition, though writers put other encodings there too.
 *
 * Stored entries only (see set_skip_compressed). An encrypted entry needs the
 * password before its local header arrives; a wrong one is refused at the
 * encryption header with ZIP_ERR_PASSWORD, before file_begin (1 time in 256
 * it passes that check and the entry ends with ZIP_ERR_CRC).
 *
 * AES entries (WinZip AE-1 and AE-2, AES-128, -192 and -256, stored inside)
 * of a known size stream like the others: a wrong password is refused by
 * the verifier with ZIP_ERR_PASSWORD before file_begin (1 time in 65,536 it
 * passes, and the code then fails); file_end gets ZIP_OK only when the
 * authentication code after the data matches, else ZIP_ERR_CRC, which for
 * these entries means authentication failed (AE-1's CRC-32 is checked too).
 * The data is delivered before its code is read: a caller that must not act
 * on unauthenticated bytes waits for file_end(ZIP_OK). An AES entry whose
 * size only a data descriptor tells is refused with ZIP_ERR_FORMAT, and in a
 * build without AES every AES entry with ZIP_ERR_FAILED, both before
 * file_begin and named by entry_name() and entry_encryption(); names-only
 * reading lists AES entries without a password, in any build. One whose
 * data is compressed inside (entry_method() gives that method) counts as a
 * compressed entry.
 *
 * Entries with a data descriptor (flag bit 3): when the local header gives
 * the size, the descriptor after the data (with or without its signature;
 * 8-byte sizes when the header carries a ZIP64 field) must agree with it, and
 * its CRC-32 is the one checked (a header CRC-32 other than 0 must be the
 * same). When it does not, the data ends at the first signed descriptor whose
 * CRC-32 and compressed size are those of the bytes since the data began and
 * which is followed by the signature of a local header, a central header, the
 * ZIP64 end record or the end record; only the bytes that may still be that
 * descriptor are held back. A descriptor that disagrees ends the entry with
 * ZIP_ERR_FORMAT (sizes) or ZIP_ERR_CRC. An encrypted
 * entry whose local header gives equal sizes (as zip -e writes to a pipe:
 * both without the 12-byte encryption header, its crc-32 field holding the
 * DOS time in its upper half) is read through its descriptor, which must give
 * the compressed size as the uncompressed size plus 12.
 *
 * Other records. The input must begin with a local header, or with the
 * spanning marker "PK\x07\x08" and a local header (one segment of a split
 * archive, whose offsets count the marker). A header holding a second ZIP64,
 * Unicode Path or extended timestamp field is refused (ZIP_ERR_FORMAT):
 * readers that take the first and readers that take the last would read two
 * archives. The entries end at the first central header or end record.
 */
class VARKEL_API VarkelUnzip : public Varkel {
public:
    VarkelUnzip();
    ~VarkelUnzip() override;

    /* Queues a copy of the `length` bytes at `bytes` and reads as far as
     * they allow, calling the callbacks. Returns:
     *   ZIP_OK            the bytes are taken (some may wait for more input to
     *                     complete a record); also once the entries have
     *                     ended, when the rest is discarded or checked;
     *   ZIP_ERR_FAILED    a null pointer with a length above 0, or a call
     *                     from inside a callback (neither is latched); a
     *                     callback answered a positive value; after a
     *                     close() that found no failure;
     *   ZIP_ERR_NOMEM     no memory for the chunk, a name, an extra field or
     *                     the directory check;
     *   ZIP_ERR_FORMAT    a record this reader does not read or that
     *                     contradicts another: bytes before the first local
     *                     header, another signature, flag bit 2, 6 or 13, a
     *                     compressed entry without a switch for it, sizes or
     *                     a descriptor that disagree, a name of 0 bytes or
     *                     with a NUL, a Unicode Path field of another
     *                     version, a repeated field, a name that is not UTF-8
     *                     where it must be, the central directory check;
     *   ZIP_ERR_EXTRA     an extra field that breaks off, or a ZIP64 or
     *                     Unicode Path field too short;
     *   ZIP_ERR_CRC       an entry's data does not have its CRC-32 (after
     *                     file_end(ZIP_ERR_CRC));
     *   ZIP_ERR_PASSWORD  an encrypted entry without a password, or with a
     *                     wrong one (before file_begin);
     *   ZIP_ERR_METHOD    a compressed entry of unknown size, under
     *                     set_skip_compressed or names only;
     *   a callback's negative answer, unchanged.
     * Every failure but the two unlatched ones is latched and returned by
     * every later data() and close(); the bytes not yet read stay queued. A
     * length of 0 returns ZIP_OK (or the latched failure), whatever the
     * pointer. */
    int32_t data(const void *bytes, uint32_t length);
    /* Ends the input. An entry still open (its file_begin accepted, its data
     * incomplete) gets file_end(ZIP_ERR_TRUNCATED) first. Returns:
     *   ZIP_OK             the entries ended at a central header or an end
     *                      record (with the central directory check on: and
     *                      the directory and end records came whole and
     *                      agreed);
     *   ZIP_ERR_TRUNCATED  the input ended before that (inside an entry or
     *                      its headers, or with no input at all), or inside
     *                      the central directory or end records;
     *   ZIP_ERR_FORMAT     with the check on, the directory or the end
     *                      records disagree with the entries;
     *   the failure data() latched;
     *   ZIP_ERR_FAILED     called again, or from inside a callback.
     * After close() every data() call fails. It frees nothing; the
     * destructor frees the queue and the name, and calls no callback. */
    int32_t close();

    /* Switches, off by default; set them before the first data() call
     * (once reading has begun they are ignored).
     *
     * set_check_central_directory: the reader reads the central directory and
     * the end records instead of discarding them, and close() returns ZIP_OK
     * only when every reader that finds the end records by searching from the
     * back of the input would read the entries that were streamed:
     *  - the central directory describes exactly those entries (same count;
     *    for each its local header offset, name field and Unicode Path name,
     *    CRC-32, sizes, method, encryption and UTF-8 flags), in any order;
     *  - the ZIP64 end record (exactly 44 bytes after its size field) and its
     *    locator, where present, and the end record agree with the directory;
     *  - no end record, ZIP64 end record or locator signature begins anywhere
     *    after the entries but at those records: not in a central header, in
     *    the end record's fields or in its comment;
     *  - no central header holds a ZIP64, Unicode Path or extended timestamp
     *    field twice;
     *  - after the end record's comment come at most NUL bytes up to the next
     *    multiple of 10,240 bytes of the whole input (tar's block).
     * A disagreement gives ZIP_ERR_FORMAT (ZIP_ERR_EXTRA for a malformed extra
     * field), from data() or, for what only the end of the input shows, from
     * close(); input that ends inside the directory or the end records gives
     * ZIP_ERR_TRUNCATED. directory_failure() then names the cause. The check
     * needs a few hundred bytes and a buffer for the largest central header,
     * whatever the number of entries. Off, the reader stops reading at the
     * first central header or end record and discards the rest.
     *
     * set_deliver_runs: file_data receives runs of consecutive data bytes,
     * decrypted and in order, each lying within one chunk given to data(),
     * instead of one byte per call. A refusal refuses the whole run: file_end
     * follows with the stop code, as after a refused byte.
     *
     * set_names_only: file_begin and file_end only, no file_data. Data of a
     * known size is stepped over without decrypting it or computing its
     * CRC-32 (file_end(ZIP_OK) once it has passed, its descriptor's sizes
     * checked), and an encrypted entry is listed without a password. An entry
     * of unknown size is still found through its descriptor, which needs the
     * CRC-32 of its plain data: such an entry, when encrypted, needs the
     * password (ZIP_ERR_PASSWORD before file_begin without one), since
     * matching sizes alone could end it at a false descriptor that the full
     * reading would reject. */
    void set_check_central_directory(bool on);
    void set_deliver_runs(bool on);
    void set_names_only(bool on);
    /* set_utf8_names: file_begin's name is UTF-8 for every entry: the name
     * field under flag bit 11, else a matching Unicode Path name, else the
     * name field when it is valid UTF-8, else the name field read as CP437
     * (bytes below 0x80 as ASCII). A name that says it is UTF-8 (flag bit
     * 11, or a Unicode Path name) and is not is refused with ZIP_ERR_FORMAT.
     *
     * set_skip_compressed: a compressed entry (method other than 0) whose
     * local header gives its compressed size is stepped over, encrypted or
     * not and without a password, instead of stopping the reader:
     * file_begin(name, its uncompressed size), no file_data, then
     * file_end(ZIP_ERR_METHOD), and reading goes on with the next entry.
     * entry_method() names its method.
     *
     * Names only, a compressed entry of known size is always stepped over
     * and ends with file_end(ZIP_OK). A compressed entry whose size only a
     * data descriptor gives (flag bit 3) stops the reader with
     * ZIP_ERR_METHOD under either switch. Without them, every compressed
     * entry stops the reader with ZIP_ERR_FORMAT before file_begin. */
    void set_utf8_names(bool on);
    void set_skip_compressed(bool on);
    /* 0 by default: each AES entry's keys are derived in the calling thread
     * when its salt arrives. With a count of 1 to 16 (set before the first
     * data() call), as many threads derive ahead the keys of the AES entries
     * already queued behind the current one, found by counting the sizes
     * their local headers state (not past one whose end only a descriptor
     * or a ZIP64 field tells); an entry is decrypted with the same keys
     * either way. With a count of 1 or more, one more thread also computes
     * the authentication code of an AES entry from its first run of 32 KiB
     * or more (what one data() call brings of its data) on, from a copy in a
     * ring of 512 KiB, while the calling thread decrypts, delivers and reads
     * on; the entry's file_end waits for it. Reading a large entry in
     * 64 KiB chunks then takes about 0.6 of the time, for about 1.25 times
     * the processor time (both threads spin briefly while they wait, before
     * they sleep). The results and the bytes delivered are the same either
     * way.
     * The key threads start with the first AES entry, the hashing thread
     * with the first run it takes; all end, the key threads' copy of the
     * password wiped, in close(), at a change of the password, or in the
     * destructor. Where no thread can start (or, for hashing, the calling
     * thread may run on one processor only), it does the work itself. */
    void set_key_threads(unsigned count);

    /* Central directory facts, as each central header is read (with the
     * central directory check on; set before the first data() call): fn(user,
     * entry) is called once for each header, in the directory's order, from
     * inside data(). The entry and its name are valid during the call only.
     * The name is the header's Unicode Path name where one applies, else its
     * name field, as file_begin receives an entry's name (under
     * set_utf8_names a name field that is not UTF-8 is read as CP437). mtime
     * is the extended timestamp's when the header has one, else its DOS time
     * as local time (VARKEL_TIME_UNKNOWN when that names no real moment).
     * A non-zero answer stops the reader as a callback's does (a negative
     * one is passed on, a positive one gives ZIP_ERR_FAILED); data() and
     * close() called from inside it return ZIP_ERR_FAILED. What it hands over
     * is checked against the streamed entries only when close() returns
     * ZIP_OK: until then a caller keeps it provisional. */
    void set_central_callback(int32_t (*fn)(void *user, const struct varkel_central_entry *entry), void *user);

    /* Names only inside an entry of known size, and inside a compressed
     * entry that set_skip_compressed steps over: the number of its data
     * bytes that follow the input given so far and that the reader would
     * step over without looking at them (0 otherwise, and 0 for an entry of
     * unknown size). A caller that steps over count of them in its input
     * itself (e.g. with lseek) says so with skip_bytes(count) and feeds the
     * input after them; the entry ends there when no byte is left. A count
     * above skippable_bytes() gives ZIP_ERR_FAILED, not latched; otherwise
     * the result is that of data(). */
    uint64_t skippable_bytes() const;
    int32_t skip_bytes(uint64_t count);

    /* Return the current entry's DOS time and date fields, as its local
     * header holds them (see entry_mtime for a time in seconds); valid as
     * the other entry accessors below are. */
    uint16_t entry_dos_time() const;
    uint16_t entry_dos_date() const;
    /* The current entry's data size: what file_begin announced, or for an
     * entry of unknown size the data bytes passed so far, all of them by the
     * time file_end(ZIP_OK) comes. */
    uint64_t entry_data_size() const;
    /* The current entry: the one whose local header came last. They may be
     * called from the callbacks, and after data() or close() has failed,
     * when they describe the entry that was being read, also one whose
     * local header was refused, so that a refusal can be worded: what it
     * is called, whether it is encrypted, how it is compressed. Before the
     * first local header they give 0, null or false.
     *
     * entry_name: returns the name as file_begin receives it (or would
     * have), or null while the entry's name has not been read yet. It
     * stays valid until the next local header arrives. A name refused for
     * holding a NUL reads up to that NUL; one that set_utf8_names refused
     * is the bytes it was refused for. */
    const char *entry_name() const;
    /* entry_method: returns the compression method field of the local
     * header (0 stored, 8 deflate, ...). */
    uint16_t entry_method() const;
    /* entry_flags: returns the general purpose flags of the local header
     * (bit 0 encrypted, bit 3 data descriptor, bit 11 UTF-8 name, ...). */
    uint16_t entry_flags() const;
    /* entry_encryption: returns VARKEL_ENCRYPTION_NONE, or
     * VARKEL_ENCRYPTION_TRADITIONAL when flag bit 0 is set. */
    int32_t entry_encryption() const;
    /* entry_header_offset: returns the offset of the entry's local header
     * from the start of the input (the offset the central directory gives
     * it). */
    uint64_t entry_header_offset() const;
    /* entry_mtime: returns the modification time in seconds since the
     * epoch: the extended timestamp field's (0x5455, UTC) when the local
     * header carries one with a modification time, else its DOS date and
     * time read as local time, or VARKEL_TIME_UNKNOWN when those name no
     * real moment. Valid once the extra field has been read, so from
     * file_begin on. */
    int64_t entry_mtime() const;
    /* entry_begun: returns true once file_begin has been called for the
     * entry (whatever it answered), false before and for an entry refused
     * before file_begin. */
    bool entry_begun() const;

    /* Inside the central callback: the version made by and the external
     * attributes of the header handed over, which is the `index`-th of the
     * directory (from 0); ZIP_OK then. ZIP_ERR_FAILED for any other index, at
     * any other time and without the check. The check keeps nothing per
     * entry, so these facts are not there after close(): a caller that wants
     * them for later keeps them from the callback (which has them all).
     *
     * directory_failure: once data() or close() has failed in the central
     * directory check, a short English text naming the one thing the check
     * refused ("the central directory lists an entry that was not streamed",
     * "N bytes that are not zero padding follow the end record", "an end
     * record signature stands at offset N, where no end record begins", ...),
     * valid until the reader is destroyed. Null without the check, before a
     * failure, and after a failure that was not the check's (a callback's
     * refusal, a refused local header). */
    int32_t entry_attributes(uint64_t index, uint16_t *version_made_by,
                             uint32_t *external_attributes) const;
    const char *directory_failure() const;

    virtual int32_t file_begin(const char *name, uint64_t size) = 0;
    virtual int32_t file_data(const uint8_t *bytes, uint32_t length) = 0;
    virtual int32_t file_end(int32_t status) = 0;

protected:
    /* What the machine waits for; see the state table in zip_unzip.cpp. */
    enum State : uint32_t {
        STATE_START = 0,
        STATE_FILE_SIGNATURE = 1,
        STATE_FILE_LOCAL_HEADER = 2,
        STATE_FILENAME = 3,
        STATE_EXTRA_FIELD = 4,
        STATE_FILE_CONTENT = 5,
        STATE_FILE_CRYPT_HEADER = 6,
        STATE_FILE_DATA = 7,
        STATE_SKIPALL = 8,
        STATE_DATA_DESCRIPTOR = 9,
        STATE_SCAN_DATA = 10,
        STATE_AUTH_CODE = 11
    };

    /* Input queue: private copies of the caller's chunks, taken all or nothing. */
    int32_t produce_input_data(const void *bytes, uint32_t length);
    int32_t consume_input_data(void *destination, uint32_t count);
    void free_input_buffers();

    int32_t state_start();
    int32_t state_file_signature();
    int32_t state_file_local_header();
    int32_t state_filename();
    int32_t state_extra_field();
    int32_t state_file_content();
    int32_t state_file_crypt_header();
    int32_t state_file_data();
    int32_t state_skipall();
    int32_t state_data_descriptor();
    int32_t state_scan_data();
    int32_t state_auth_code();
    int32_t file_data_complete();

    InputBuffer *input_head;
    InputBuffer *input_tail;
    State state;
    int32_t error;
    uint8_t local_header[26];
    char *filename;
    uint32_t crc;
    uint64_t remaining;
    uint64_t compressed_size;

private:
    friend struct UnzipInternals; /* helpers of zip_unzip.cpp */
    int32_t run_state();
    bool in_callback; /* refuses data() and close() from inside a callback */
    DirectoryCheck *directory; /* the central directory check; null while off */
    char *name_field;        /* the header's name field once a Unicode Path name replaced it */
    uint64_t offset;         /* input bytes taken since the start */
    uint64_t queued;         /* untaken bytes in the queue */
    uint64_t header_offset;  /* offset of the current entry's local header */
    uint64_t entry_size;     /* uncompressed size; with an unknown size, data bytes so far */
    uint32_t expected_crc;   /* the CRC-32 the data must have: the header's or the descriptor's */
    bool check_wanted;       /* set_check_central_directory */
    bool deliver_runs;       /* set_deliver_runs */
    bool names_only;         /* set_names_only */
    bool size_unknown;       /* the current entry's data ends at its descriptor */
    bool zip64_sizes;        /* the local header carries a ZIP64 field: 8-byte descriptor sizes */
    bool closed_clean;       /* close() returned ZIP_OK */
    bool utf8_names_ = false;      /* set_utf8_names */
    bool skip_compressed_ = false; /* set_skip_compressed */
    int32_t (*central_fn_)(void *, const struct varkel_central_entry *) = nullptr;
    void *central_user_ = nullptr;
    bool has_mtime_ = false; /* the local header's extended timestamp holds a modification time */
    int64_t mtime_ = 0;      /* that time, in seconds since the epoch */
    bool begun_ = false;     /* file_begin was called for the current entry */
    bool passing_compressed_ = false; /* the current entry is compressed: its data is stepped over */
    bool name_from_cp437_ = false;    /* set_utf8_names decoded the name field from CP437 */
    aes::Reading *aes_ = nullptr;  /* AES entries' field and cipher; null until one is met */
    unsigned key_threads_ = 0;     /* set_key_threads */
    aes::KeysAhead *keys_ahead_ = nullptr; /* its threads, once started */
    mutable uint32_t mtime_hour_key_ = 0; /* entry_mtime's last DOS hour converted, 0 for none */
    mutable int64_t mtime_hour_start_ = 0; /* that hour's first second as local time */
    char *name_buffer_ = nullptr; /* the name field's block, kept from entry to entry */
    size_t name_capacity_ = 0;    /* its size in bytes */
};

} /* namespace varkel */

extern "C" {
#endif /* __cplusplus */

/* Returns the library's version, "MAJOR.MINOR.PATCH", a static string;
 * VARKEL_VERSION is the version of this header. */
#define VARKEL_VERSION "0.2.0"
VARKEL_API const char *varkel_version(void);

/*
 * Flat interface: build a stored archive from directories and files, and
 * streams, through one handle; its writer is a VarkelZip, with its results.
 * Directory nodes give the entries made below them their path prefix: a
 * node made from the name "docs" makes a file "a.txt" below it "docs/a.txt".
 *
 * Every function checks its handle: a null one gives ZIP_ERR_FAILED. Like
 * the writer, the handle latches its first ZIP_ERR_NOMEM or ZIP_ERR_WRITE
 * (its own allocations' too): every later add and zip_store_stream_end()
 * return it and write nothing, and the archive is left without its central
 * directory. A handle is used until zip_store_stream_end() and not after.
 */
typedef struct zip_store_stream zip_store_stream;
typedef struct zip_store_stream_dir zip_store_stream_dir;

/* Starts an archive on `fp` (open for writing; it stays the caller's, and
 * must stay open until zip_store_stream_end()). Nothing is written yet.
 * Returns the handle, or null when out of memory. */
VARKEL_API zip_store_stream *zip_store_stream_start(FILE *fp);
/* Adds the directory at `path` as the entry `name` + "/" below `parent` (or at
 * the top when parent is null) and returns its node in *dir_out (null on
 * every failure; the node lives until zip_store_stream_end()). Returns:
 *   ZIP_OK
 *   ZIP_ERR_OPEN    `path` does not exist, its status cannot be read, or it
 *                   is not a directory (links followed): nothing is written;
 *   ZIP_ERR_FAILED  a null handle, dir_out or name, or one the writer's
 *                   add_dir() refuses;
 *   ZIP_ERR_NOMEM   where only the node could not be made, the entry stands
 *                   written; latched;
 *   or the writer's add_dir() result, or the failure latched before. */
VARKEL_API int32_t zip_store_stream_add_dir(zip_store_stream *handle, zip_store_stream_dir **dir_out,
                                            zip_store_stream_dir *parent, const char *name,
                                            const char *path);
/* Adds the file at `path` as the entry `name` below `parent`; a null name
 * stores the entry under `path` alone, whatever the parent. Returns the
 * result of VarkelZip::add_file(), ZIP_ERR_NOMEM when the name cannot be
 * made, ZIP_ERR_FAILED for a null handle, or the failure latched before. */
VARKEL_API int32_t zip_store_stream_add_file(zip_store_stream *handle, zip_store_stream_dir *parent,
                                             const char *name, const char *path);
/* Adds the file entry `name` (not null) below `parent` from `source`, a
 * stream the caller opened and still owns, with the results and stream
 * handling of VarkelZip::add_stream: the bytes from the current position to
 * the end, read twice unless they fit 64 KiB; ZIP_ERR_OPEN for a larger
 * stream that cannot seek back, ZIP_ERR_CRC when it changed while read.
 * `mode` counts once zip_store_stream_set_store_modes() is on: its
 * permission bits, and S_IFLNK for a link entry whose data is the target.
 * Returns that result, ZIP_ERR_NOMEM when the name cannot be made,
 * ZIP_ERR_FAILED for a null handle or name, or the failure latched before. */
VARKEL_API int32_t zip_store_stream_add_stream(zip_store_stream *handle, zip_store_stream_dir *parent,
                                               const char *name, FILE *source, int64_t mtime,
                                               uint32_t mode);
/* Writes the central directory and the end records (unless a failure was
 * latched), then frees the writer, the handle and its nodes, whatever the
 * result. The stream stays open. Returns the result of VarkelZip::close(),
 * the failure latched, or ZIP_ERR_FAILED for a null handle. */
VARKEL_API int32_t zip_store_stream_end(zip_store_stream *handle);

/* The writer's switches and password, for the entries added after the call;
 * each as the VarkelZip function of that name (`on`: 0 off, else on).
 * zip_store_stream_set_password: null removes the password; with one set,
 * entries are encrypted (traditionally, or as set_encryption chose). Returns
 * ZIP_OK or ZIP_ERR_NOMEM (latched). zip_store_stream_set_encryption
 * returns ZIP_OK, or ZIP_ERR_FAILED for a method it does not take. The others
 * return ZIP_OK. All return ZIP_ERR_FAILED for a null handle. */
VARKEL_API int32_t zip_store_stream_set_password(zip_store_stream *handle, const char *password);
VARKEL_API int32_t zip_store_stream_set_encryption(zip_store_stream *handle, int32_t method);
VARKEL_API int32_t zip_store_stream_set_store_modes(zip_store_stream *handle, int on);
VARKEL_API int32_t zip_store_stream_set_utf8_names(zip_store_stream *handle, int on);
VARKEL_API int32_t zip_store_stream_set_exact_times(zip_store_stream *handle, int on);

/*
 * Reader for C: a VarkelUnzip whose callbacks are three function pointers,
 * each given the `user` pointer of varkel_reader_new(). They are the C forms
 * of file_begin, file_data and file_end, with the same calls and results (see
 * VarkelUnzip above): 0 goes on, a negative value stops the reader with that
 * code, a positive one with ZIP_ERR_FAILED. A null pointer goes on.
 *
 *   begin(user, name, size)   once per entry, before its data; `name` (UTF-8
 *                             with a Unicode Path field or flag bit 11, or
 *                             always with set_utf8_names) is valid until its
 *                             end callback returns; a directory's ends in
 *                             "/"; size may be VARKEL_SIZE_UNKNOWN
 *   data(user, bytes, length) the data, decrypted, one byte a call, or runs
 *                             of bytes with set_deliver_runs
 *   end(user, status)         once for each entry whose begin returned 0:
 *                             ZIP_OK when its data checked out, else why
 *
 * Feed the archive through varkel_reader_data() in chunks of any size, then
 * call varkel_reader_close() once, and varkel_reader_free(). None of them
 * may be called from inside a callback (data and close then return
 * ZIP_ERR_FAILED; free would destroy the reader in use). Every function
 * checks its handle: a null handle gives ZIP_ERR_FAILED.
 */
typedef struct varkel_reader varkel_reader;
typedef int32_t (*varkel_begin_fn)(void *user, const char *name, uint64_t size);
typedef int32_t (*varkel_data_fn)(void *user, const uint8_t *bytes, uint32_t length);
typedef int32_t (*varkel_end_fn)(void *user, int32_t status);

/* Returns a new reader with these callbacks, or null when out of memory. */
VARKEL_API varkel_reader *varkel_reader_new(varkel_begin_fn begin, varkel_data_fn data, varkel_end_fn end,
                                            void *user);
/* Frees the reader and all it holds; calls no callback (close first to end
 * an entry). Null is accepted and does nothing. */
VARKEL_API void varkel_reader_free(varkel_reader *reader);
/* Takes `length` bytes of the archive (a copy is queued) and runs the
 * callbacks for all they complete. Returns ZIP_OK, or the first failure,
 * latched, which every later call returns too: ZIP_ERR_FORMAT, _EXTRA,
 * _CRC, _PASSWORD, _METHOD or _NOMEM, a callback's stop code, or
 * ZIP_ERR_FAILED for a null handle or bytes, or after close. As
 * VarkelUnzip::data(). */
VARKEL_API int32_t varkel_reader_data(varkel_reader *reader, const void *bytes, uint32_t length);
/* The end of the input: an entry still open ends with ZIP_ERR_TRUNCATED
 * (its end callback is called). Returns ZIP_OK when the input reached the
 * central directory (and, with the check on, the directory and end records
 * agree with the entries), ZIP_ERR_TRUNCATED when it ended before, the
 * failure latched before, or ZIP_ERR_FAILED for a null handle or a second
 * close. As VarkelUnzip::close(). */
VARKEL_API int32_t varkel_reader_close(varkel_reader *reader);
/* As Varkel::set_password, before the local header of an encrypted entry
 * arrives; null removes it. Returns ZIP_OK or ZIP_ERR_NOMEM (then no
 * password is held), or ZIP_ERR_FAILED for a null handle. */
VARKEL_API int32_t varkel_reader_set_password(varkel_reader *reader, const char *password);
/* The reader's switches, off by default, each as the VarkelUnzip function of
 * that name (`on`: 0 off, else on); set them before the first
 * varkel_reader_data() call, after which they are ignored. Return ZIP_OK,
 * or ZIP_ERR_FAILED for a null handle. */
VARKEL_API int32_t varkel_reader_set_check_central_directory(varkel_reader *reader, int on);
VARKEL_API int32_t varkel_reader_set_deliver_runs(varkel_reader *reader, int on);
VARKEL_API int32_t varkel_reader_set_names_only(varkel_reader *reader, int on);
VARKEL_API int32_t varkel_reader_set_utf8_names(varkel_reader *reader, int on);
VARKEL_API int32_t varkel_reader_set_skip_compressed(varkel_reader *reader, int on);
/* The current entry, as the VarkelUnzip accessor of that name says, valid
 * from its begin callback to its end callback: its name (null before any
 * was read), its data size (entry_data_size(): the size announced, or the
 * bytes passed so far when it was unknown), compression method, general
 * purpose flags, VARKEL_ENCRYPTION_* value, modification time in seconds
 * since the epoch, the offset of its local header in the input, and whether
 * its begin callback was called (1) or not (0). Each stores its value at
 * the pointer and returns ZIP_OK, or ZIP_ERR_FAILED for a null handle or
 * pointer, storing nothing. */
VARKEL_API int32_t varkel_reader_entry_name(const varkel_reader *reader, const char **name);
VARKEL_API int32_t varkel_reader_entry_size(const varkel_reader *reader, uint64_t *size);
VARKEL_API int32_t varkel_reader_entry_method(const varkel_reader *reader, uint16_t *method);
VARKEL_API int32_t varkel_reader_entry_flags(const varkel_reader *reader, uint16_t *flags);
VARKEL_API int32_t varkel_reader_entry_encryption(const varkel_reader *reader, int32_t *encryption);
VARKEL_API int32_t varkel_reader_entry_mtime(const varkel_reader *reader, int64_t *mtime);
VARKEL_API int32_t varkel_reader_entry_header_offset(const varkel_reader *reader, uint64_t *offset);
VARKEL_API int32_t varkel_reader_entry_begun(const varkel_reader *reader, int *begun);
/* With the central directory check on: fn(user, entry) for each central
 * header as it is read, as VarkelUnzip::set_central_callback (set it before
 * the first varkel_reader_data() call). Returns ZIP_OK, or ZIP_ERR_FAILED
 * for a null handle. */
typedef int32_t (*varkel_central_fn)(void *user, const varkel_central_entry *entry);
VARKEL_API int32_t varkel_reader_set_central_callback(varkel_reader *reader, varkel_central_fn fn, void *user);
/* With the central directory check on, once data or close failed in it:
 * stores a short text naming what the check refused, else null, at *text.
 * Returns ZIP_OK, or ZIP_ERR_FAILED for a null handle or pointer. */
VARKEL_API int32_t varkel_reader_directory_failure(const varkel_reader *reader, const char **text);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARKEL_H */
