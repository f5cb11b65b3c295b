/* The flat interfaces from C: the header compiles as C, a small tree goes
 * into an archive with the result codes the header defines and the modes
 * switch on, and the reader for C, fed in small chunks, gives its entries
 * back with the mode 0600 given to add_stream. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "varkel.h"

static int failures = 0;

/* What the reader's callbacks saw: the names and data sizes in order. */
struct seen {
    varkel_reader *reader;
    char names[256];
    unsigned long bytes;
    int ends_ok;
};

static int32_t on_begin(void *user, const char *name, uint64_t size) {
    struct seen *s = user;
    const char *accessor = NULL;
    (void)size;
    if (varkel_reader_entry_name(s->reader, &accessor) != ZIP_OK || strcmp(accessor, name) != 0) return -100;
    strncat(s->names, name, sizeof s->names - strlen(s->names) - 2);
    strcat(s->names, ";");
    return 0;
}

static int32_t on_data(void *user, const uint8_t *bytes, uint32_t length) {
    struct seen *s = user;
    (void)bytes;
    s->bytes += length;
    return 0;
}

static int32_t on_end(void *user, int32_t status) {
    struct seen *s = user;
    if (status == ZIP_OK) s->ends_ok++;
    return 0;
}

#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* Whether `needle` occurs in the first `size` bytes of `hay`. */
static int contains(const unsigned char *hay, long size, const char *needle) {
    size_t length = strlen(needle);
    long i;
    for (i = 0; i + (long)length <= size; ++i)
        if (memcmp(hay + i, needle, length) == 0) return 1;
    return 0;
}

int main(void) {
    char root[] = "/tmp/varkel-c-XXXXXX";
    char dir[64], file[64], archive[64], missing[64];
    unsigned char bytes[4096];
    zip_store_stream *handle;
    zip_store_stream_dir *docs = NULL, *refused = NULL;
    FILE *fp, *in;
    long size, at;
    struct seen seen;
    uint16_t made_by = 0;
    uint32_t attributes = 0;

    if (mkdtemp(root) == NULL) return 2;
    snprintf(dir, sizeof dir, "%s/docs", root);
    snprintf(file, sizeof file, "%s/a.txt", root);
    snprintf(archive, sizeof archive, "%s/out.zip", root);
    snprintf(missing, sizeof missing, "%s/missing", root);
    if (mkdir(dir, 0755) != 0) return 2;
    fp = fopen(file, "w");
    if (fp == NULL) return 2;
    fputs("hello from C\n", fp);
    fclose(fp);

    fp = fopen(archive, "wb");
    if (fp == NULL) return 2;
    handle = zip_store_stream_start(fp);
    CHECK(handle != NULL);
    if (handle == NULL) return 1;
    CHECK(zip_store_stream_add_dir(handle, &docs, NULL, "docs", dir) == ZIP_OK);
    CHECK(docs != NULL);
    CHECK(zip_store_stream_add_file(handle, docs, "a.txt", file) == ZIP_OK);
    CHECK(zip_store_stream_add_dir(handle, &refused, NULL, "x", missing) == ZIP_ERR_OPEN);
    CHECK(refused == NULL);
    CHECK(zip_store_stream_add_dir(handle, &refused, docs, "x", file) == ZIP_ERR_OPEN);
    CHECK(refused == NULL);
    CHECK(zip_store_stream_add_file(handle, NULL, "y", missing) == ZIP_ERR_OPEN);
    in = fopen(file, "rb");
    if (in == NULL) return 2;
    CHECK(zip_store_stream_set_store_modes(handle, 1) == ZIP_OK);
    CHECK(zip_store_stream_add_stream(handle, docs, "s.txt", in, 1710510330, 0600) == ZIP_OK);
    CHECK(fclose(in) == 0); /* still ours */
    CHECK(zip_store_stream_end(handle) == ZIP_OK);
    CHECK(fclose(fp) == 0);

    in = fopen(archive, "rb");
    if (in == NULL) return 2;
    size = (long)fread(bytes, 1, sizeof bytes, in);
    fclose(in);
    CHECK(size > 98 && size < (long)sizeof bytes);
    CHECK(memcmp(bytes, "PK\003\004", 4) == 0);
    CHECK(memcmp(bytes + size - 22, "PK\005\006", 4) == 0);
    CHECK(bytes[size - 22 + 10] == 3 && bytes[size - 22 + 11] == 0); /* three entries */
    CHECK(contains(bytes, size, "docs/a.txt"));
    CHECK(contains(bytes, size, "docs/s.txt"));
    CHECK(contains(bytes, size, "hello from C\n"));
    CHECK(!contains(bytes, size, "docs/x"));

    /* Read back in chunks of 5 bytes, the central directory checked. */
    memset(&seen, 0, sizeof seen);
    seen.reader = varkel_reader_new(on_begin, on_data, on_end, &seen);
    CHECK(seen.reader != NULL);
    if (seen.reader == NULL) return 1;
    CHECK(varkel_reader_set_check_central_directory(seen.reader, 1) == ZIP_OK);
    CHECK(varkel_reader_set_deliver_runs(seen.reader, 1) == ZIP_OK);
    for (at = 0; at < size; at += 5)
        CHECK(varkel_reader_data(seen.reader, bytes + at, (uint32_t)(size - at < 5 ? size - at : 5)) == ZIP_OK);
    CHECK(varkel_reader_close(seen.reader) == ZIP_OK);
    CHECK(strcmp(seen.names, "docs/;docs/a.txt;docs/s.txt;") == 0);
    CHECK(seen.bytes == 2 * strlen("hello from C\n"));
    CHECK(seen.ends_ok == 3);
    CHECK(varkel_reader_entry_attributes(seen.reader, 2, &made_by, &attributes) == ZIP_OK);
    CHECK(attributes >> 16 == 0100600);
    CHECK(varkel_reader_entry_attributes(seen.reader, 1, &made_by, &attributes) == ZIP_OK);
    CHECK(attributes >> 16 == 0664); /* added before the switch */
    varkel_reader_free(seen.reader);
    CHECK(varkel_reader_close(NULL) == ZIP_ERR_FAILED);
    CHECK(zip_store_stream_end(NULL) == ZIP_ERR_FAILED);

    remove(archive);
    remove(file);
    rmdir(dir);
    rmdir(root);
    if (failures != 0) return 1;
    printf("flat interface from C: ok\n");
    return 0;
}
