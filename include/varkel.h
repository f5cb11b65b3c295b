/*
 * libvarkel: stored (uncompressed) ZIP archives for stdio streams.
 *
 *  - varkel::VarkelZip writes an archive to a stream that is only appended to
 *    (a pipe is fine), with ZIP64 sizes and offsets where they are needed, CP437
 *    names plus a Unicode Path field, and optional traditional encryption.
 *  - varkel::VarkelUnzip is a push-driven streaming reader: feed it chunks of any
 *    size and it calls file_begin / file_data / file_end for every entry.
 *  - zip_store_stream_* is a flat C interface over the writer for building an
 *    archive from directory trees.
 *
 * Every operation that can fail returns one of the ZIP_* result codes below.
 * Objects are single-threaded: use one object per thread.
 *
 * This header compiles as C (result codes and the flat interface) and as C++.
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
/* A short English text for a result code ("CRC-32 mismatch", ...); never
 * null, "unknown result code" for a value that is none. */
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
    Varkel();
    virtual ~Varkel();
    Varkel(const Varkel &) = delete;
    Varkel &operator=(const Varkel &) = delete;

    /* Replaces the password (a copy is kept; the old one is wiped). Null removes
     * it; the empty string is a password. ZIP_OK or ZIP_ERR_NOMEM (then no
     * password is held). */
    int32_t set_password(const char *password);
    /* Whether a password is held. */
    bool has_password() const;

    static uint16_t swap16(uint16_t v);
    static uint32_t swap32(uint32_t v);
    static uint64_t swap64(uint64_t v);

protected:
    /* Traditional PKWARE encryption: init_keys starts a key stream from the
     * password (nothing happens without one); update_keys takes each plain byte;
     * decrypt_byte is the next keystream byte. */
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
 */
class VARKEL_API VarkelZip : public Varkel {
public:
    explicit VarkelZip(FILE *fp);
    ~VarkelZip() override;

    /* Adds a stored entry named `name` (UTF-8), or `path` when name is null.
     * A file's contents are read from `path` (opened close-on-exec); a
     * directory's path only gives the modification time. Encrypted when a
     * password is set. Results:
     *   ZIP_OK          the entry is written and listed;
     *   ZIP_ERR_OPEN    the file cannot be opened, read or read again;
     *   ZIP_ERR_CRC     the file's bytes changed between the two reads (see
     *                   add_stream);
     *   ZIP_ERR_FAILED  a null path, a name that is not valid UTF-8 or too
     *                   long, or no random bytes for an encrypted entry:
     *                   nothing is written;
     *   ZIP_ERR_NOMEM, ZIP_ERR_WRITE. */
    int32_t add(bool is_dir, const char *path, const char *name);
    int32_t add_file(const char *path, const char *name);
    /* Like add(true, ...), with "/" appended to the name where it is missing. */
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
     * local DOS time like a file's; `mode`'s permission bits (07777) are
     * stored, as a regular file's, when set_store_modes() is on.
     *
     * Results, and where they leave stream and archive:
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
     *                   UTF-8 or too long, or no random bytes for an
     *                   encrypted entry: nothing is read or written.
     *   ZIP_ERR_NOMEM   nothing is written.
     *   ZIP_ERR_WRITE   the output failed; what was written stays.
     * On every failure the entry is not listed, and the stream's position is
     * unspecified. */
    int32_t add_stream(FILE *source, const char *name, int64_t mtime, uint32_t mode);
    int32_t close();

    /* Off by default, which keeps the fixed attributes 0664 / 0775. On: each
     * entry's external attributes hold its permission bits (07777) with the
     * file-type bits (0100000 file, 0040000 directory) in the upper 16 bits,
     * as Unix tools restore them: from the file's own status for add() and
     * add_file(), from `mode` for add_stream(). */
    void set_store_modes(bool on);
    /* Off by default: names are stored in CP437 ("_" for what it lacks) with
     * a Unicode Path field holding the UTF-8 name. On: a name that CP437
     * cannot hold exactly is stored in UTF-8 in the name field, with general
     * purpose flag bit 11 and without a Unicode Path field (which then says
     * nothing more); names that CP437 holds exactly are stored as before.
     * Applies to the entries added while it is on. */
    void set_utf8_names(bool on);
    /* Off by default. On: each entry added while it is on carries the
     * extended timestamp field (0x5455) with its modification time in UTC
     * seconds, in the local and the central header, beside the DOS time. */
    void set_exact_times(bool on);
    /* How entries added from now on are encrypted once a password is set:
     * VARKEL_ENCRYPTION_TRADITIONAL (the default) or VARKEL_ENCRYPTION_AES256.
     * ZIP_OK, or ZIP_ERR_FAILED for any other value or for AES in a build
     * without it (the choice then stays as it was).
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
    int32_t write_signature(uint32_t signature);
    int32_t write_bytes(const void *bytes, size_t length);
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
    unsigned key_threads_ = 0;
    aes::KeysAhead *keys_ahead_ = nullptr; /* the threads of set_key_threads, once started */
};

/*
 * Streaming reader. Derive from it and implement the three callbacks; feed the
 * archive through data() in chunks of any size, then call close() once.
 *
 *  file_begin(name, size)  once per entry before its data; name is UTF-8 when
 *                          the entry carries a matching Unicode Path field;
 *                          size is VARKEL_SIZE_UNKNOWN when only a data
 *                          descriptor after the data tells it
 *  file_data(bytes, 1)     once for every data byte, in order, decrypted
 *                          (runs of bytes with set_deliver_runs)
 *  file_end(status)        exactly once for every entry whose file_begin
 *                          returned 0 (provided close() is called): ZIP_OK
 *                          when the data and its CRC-32 (and a data
 *                          descriptor) agree, else the reason
 *
 * A callback returns 0 to go on; a negative value stops the reader with that
 * value, a positive one with ZIP_ERR_FAILED. Errors are latched: every later
 * call returns the first one.
 *
 * Stored entries only. Names of 1 to 65,535 bytes; a name holding a NUL is
 * refused (ZIP_ERR_FORMAT). An encrypted entry needs the password before its
 * local header arrives; a wrong one is refused at the encryption header with
 * ZIP_ERR_PASSWORD, before file_begin (1 time in 256 it passes that check
 * and the entry ends with ZIP_ERR_CRC).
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
 * reading lists AES entries without a password, in any build.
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
 * ZIP_ERR_FORMAT (sizes) or ZIP_ERR_CRC. With the central directory check on,
 * an entry the check cannot record ends with ZIP_ERR_NOMEM.
 */
class VARKEL_API VarkelUnzip : public Varkel {
public:
    VarkelUnzip();
    ~VarkelUnzip() override;

    int32_t data(const void *bytes, uint32_t length);
    int32_t close();

    /* Switches, off by default; set them before the first data() call
     * (once reading has begun they are ignored).
     *
     * set_check_central_directory: the reader reads the central directory and
     * the end records instead of discarding them, and close() returns ZIP_OK
     * only when they describe exactly the entries that were streamed (same
     * count; for each its name, CRC-32, sizes and local header offset), and
     * the end records agree with the directory; only the end record's comment
     * may follow, and it may not hold an end record signature, which readers
     * that search from the back would take instead. A disagreement gives
     * ZIP_ERR_FORMAT, input that ends inside them ZIP_ERR_TRUNCATED. Memory
     * grows by a few dozen bytes per entry. Off, the reader stops reading at
     * the first central header or end record and discards the rest.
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
     * name field when it is valid UTF-8, else the name field read as CP437.
     *
     * set_skip_compressed: a compressed entry of known size is stepped over
     * instead of stopping the reader: file_begin, no file_data, then
     * file_end(ZIP_ERR_METHOD), and reading goes on with the next entry. */
    void set_utf8_names(bool on);
    void set_skip_compressed(bool on);

    /* Central directory facts, as each central header is read (with the
     * central directory check on): fn(user, entry) is called once for each,
     * and a non-zero answer stops the reader as a callback's does. What it
     * hands over is checked only when close() returns ZIP_OK. */
    void set_central_callback(int32_t (*fn)(void *user, const struct varkel_central_entry *entry), void *user);

    /* Names only, inside an entry of known size: the number of its data
     * bytes that follow the input given so far and that the reader would
     * step over without looking at them (0 otherwise, and 0 for an entry of
     * unknown size). A caller that steps over count of them in its input
     * itself (e.g. with lseek) says so with skip_bytes(count) and feeds the
     * input after them; the entry ends there when no byte is left. A count
     * above skippable_bytes() gives ZIP_ERR_FAILED, not latched; otherwise
     * the result is that of data(). */
    uint64_t skippable_bytes() const;
    int32_t skip_bytes(uint64_t count);

    /* The current entry's DOS time and date from its local header; valid
     * from file_begin to file_end. */
    uint16_t entry_dos_time() const;
    uint16_t entry_dos_date() const;
    /* The current entry's data size: what file_begin announced, or for an
     * entry of unknown size the data bytes passed so far, all of them by the
     * time file_end(ZIP_OK) comes. */
    uint64_t entry_data_size() const;
    /* The current entry, from its local header; valid from file_begin to
     * file_end, and after a refused local header for the entry it refused:
     * its name as file_begin receives it (null before any name was read),
     * its compression method (0 stored; an AES entry's method inside its
     * encryption), its general purpose flags, its VARKEL_ENCRYPTION_*, the
     * offset of its local header in the input, and its modification time in
     * seconds since the epoch: the extended timestamp field's when present,
     * else the DOS time read as local time. entry_begun() tells whether
     * file_begin was called for it. */
    const char *entry_name() const;
    uint16_t entry_method() const;
    uint16_t entry_flags() const;
    int32_t entry_encryption() const;
    uint64_t entry_header_offset() const;
    int64_t entry_mtime() const;
    bool entry_begun() const;

    /* After close() returned ZIP_OK with the central directory check on: the
     * version made by and external attributes that the central directory gives
     * the entry streamed `index`-th (from 0). ZIP_ERR_FAILED otherwise. */
    int32_t entry_attributes(uint64_t index, uint16_t *version_made_by,
                             uint32_t *external_attributes) const;
    /* With the central directory check on, once data() or close() has
     * failed in it: a short text naming what the check refused, or null. */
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
    aes::Reading *aes_ = nullptr;  /* AES entries' field and cipher; null until one is met */
};

} /* namespace varkel */

extern "C" {
#endif /* __cplusplus */

/* The library's version, "MAJOR.MINOR.PATCH"; VARKEL_VERSION is the version
 * of this header. */
#define VARKEL_VERSION "0.2.0"
VARKEL_API const char *varkel_version(void);

/* Flat interface: build a stored archive from directories and files. */
typedef struct zip_store_stream zip_store_stream;
typedef struct zip_store_stream_dir zip_store_stream_dir;

/* Starts an archive on `fp` (open for writing); null when out of memory. */
VARKEL_API zip_store_stream *zip_store_stream_start(FILE *fp);
/* Adds the directory at `path` as the entry `name` + "/" below `parent` (or at
 * the top when parent is null) and returns its node in *dir_out. */
VARKEL_API int32_t zip_store_stream_add_dir(zip_store_stream *handle, zip_store_stream_dir **dir_out,
                                            zip_store_stream_dir *parent, const char *name,
                                            const char *path);
/* Adds the file at `path` as the entry `name` below `parent`; a null name
 * stores the entry under `path` alone. */
VARKEL_API int32_t zip_store_stream_add_file(zip_store_stream *handle, zip_store_stream_dir *parent,
                                             const char *name, const char *path);
/* Adds the file entry `name` (not null) below `parent` from `source`, a
 * stream the caller opened and still owns, with the results and stream
 * handling of VarkelZip::add_stream: the bytes from the current position to
 * the end, read twice unless they fit 64 KiB; ZIP_ERR_OPEN for a larger
 * stream that cannot seek back, ZIP_ERR_CRC when it changed while read. */
VARKEL_API int32_t zip_store_stream_add_stream(zip_store_stream *handle, zip_store_stream_dir *parent,
                                               const char *name, FILE *source, int64_t mtime,
                                               uint32_t mode);
/* Writes the central directory, frees the handle and its nodes, and returns
 * the result of writing. The stream stays open. */
VARKEL_API int32_t zip_store_stream_end(zip_store_stream *handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARKEL_H */
