/* list_stream_c < archive.zip
 *
 * The C form of list_stream: reads a ZIP archive from standard input as a
 * stream, in chunks, through the flat reader interface, and prints the size
 * and name of each entry once its data has been read and its CRC-32
 * checked. The central directory is checked as well: the exit status is 0
 * only when every entry was sound and the directory describes exactly the
 * entries streamed. */
#include <inttypes.h>
#include <stdio.h>

#include <varkel.h>

struct listing {
    varkel_reader *reader;
    uint64_t size; /* data bytes of the current entry so far */
    int failed;    /* entries that did not check out */
};

static int32_t on_begin(void *user, const char *name, uint64_t size) {
    struct listing *l = user;
    (void)name; /* asked for again at the end, through the reader */
    (void)size; /* VARKEL_SIZE_UNKNOWN when a data descriptor gives it */
    l->size = 0;
    return 0;
}

static int32_t on_data(void *user, const uint8_t *bytes, uint32_t length) {
    struct listing *l = user;
    (void)bytes;
    l->size += length;
    return 0;
}

/* `status` is ZIP_OK once the data matched the entry's CRC-32. */
static int32_t on_end(void *user, int32_t status) {
    struct listing *l = user;
    const char *name = NULL;
    varkel_reader_entry_name(l->reader, &name);
    if (status == ZIP_OK) {
        printf("%12" PRIu64 "  %s\n", l->size, name);
    } else {
        fprintf(stderr, "list_stream_c: %s: damaged (%s)\n", name, varkel_result_text(status));
        l->failed++;
    }
    return 0;
}

int main(void) {
    static unsigned char buffer[64 * 1024];
    struct listing l = {NULL, 0, 0};
    int32_t rc = ZIP_OK, close_rc;
    size_t n;

    l.reader = varkel_reader_new(on_begin, on_data, on_end, &l);
    if (l.reader == NULL) {
        fputs("list_stream_c: out of memory\n", stderr);
        return 1;
    }
    varkel_reader_set_check_central_directory(l.reader, 1);
    varkel_reader_set_deliver_runs(l.reader, 1); /* runs of bytes, not one a call */
    while (rc == ZIP_OK && (n = fread(buffer, 1, sizeof buffer, stdin)) > 0)
        rc = varkel_reader_data(l.reader, buffer, (uint32_t)n);
    if (ferror(stdin)) {
        perror("list_stream_c: standard input");
        rc = ZIP_ERR_FAILED;
    }
    close_rc = varkel_reader_close(l.reader); /* the end of the archive: checks what is still open */
    if (rc == ZIP_OK) rc = close_rc;
    if (rc != ZIP_OK) {
        const char *why = NULL;
        varkel_reader_directory_failure(l.reader, &why);
        fprintf(stderr, "list_stream_c: not a sound archive: %s%s%s\n", varkel_result_text(rc), why ? ": " : "",
                why ? why : "");
    }
    varkel_reader_free(l.reader);
    return rc == ZIP_OK && l.failed == 0 ? 0 : 1;
}
