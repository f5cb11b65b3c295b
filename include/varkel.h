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
#define ZIP_ERR_CRC (-7)
#define ZIP_ERR_TRUNCATED (-8)
#define ZIP_ERR_PASSWORD (-9)

#ifdef __cplusplus

#include <cstddef>

namespace varkel {

struct FileEntry;
struct InputBuffer;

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
     * A file's contents are read from `path`; a directory's path only gives
     * the modification time. Encrypted when a password is set. */
    int32_t add(bool is_dir, const char *path, const char *name);
    int32_t add_file(const char *path, const char *name);
    /* Like add(true, ...), with "/" appended to the name where it is missing. */
    int32_t add_dir(const char *path, const char *name);
    int32_t close();

protected:
    int32_t write_signature(uint32_t signature);
    int32_t write_bytes(const void *bytes, size_t length);
    void free_files();

    FILE *fp;
    FileEntry *files;

private:
    friend struct ZipWriterInternals; /* helpers of zip_zip.cpp */
    FileEntry *files_tail; /* last entry, so appending is constant time */
};

/*
 * Streaming reader. Derive from it and implement the three callbacks; feed the
 * archive through data() in chunks of any size, then call close() once.
 *
 *  file_begin(name, size)  once per entry before its data; name is UTF-8 when
 *                          the entry carries a matching Unicode Path field
 *  file_data(bytes, 1)     once for every data byte, in order, decrypted
 *  file_end(status)        exactly once for every entry whose file_begin
 *                          returned 0 (provided close() is called)
 *
 * A callback returns 0 to go on; a negative value stops the reader with that
 * value, a positive one with ZIP_ERR_FAILED. Errors are latched: every later
 * call returns the first one.
 */
class VARKEL_API VarkelUnzip : public Varkel {
public:
    VarkelUnzip();
    ~VarkelUnzip() override;

    int32_t data(const void *bytes, uint32_t length);
    int32_t close();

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
        STATE_SKIPALL = 8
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
};

} /* namespace varkel */

extern "C" {
#endif /* __cplusplus */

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
/* Writes the central directory, frees the handle and its nodes, and returns
 * the result of writing. The stream stays open. */
VARKEL_API int32_t zip_store_stream_end(zip_store_stream *handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARKEL_H */
