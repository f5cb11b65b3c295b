/* The flat interface from C: the header compiles as C, and a small tree goes
 * into an archive with the result codes the header defines. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "varkel.h"

static int failures = 0;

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
    long size;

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
    CHECK(zip_store_stream_add_stream(handle, docs, "s.txt", in, 1710510330, 0644) == ZIP_OK);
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

    remove(archive);
    remove(file);
    rmdir(dir);
    rmdir(root);
    if (failures != 0) return 1;
    printf("flat interface from C: ok\n");
    return 0;
}
