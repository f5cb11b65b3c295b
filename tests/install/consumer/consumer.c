/* The header as C: result codes and the flat interface. */
#define _POSIX_C_SOURCE 200809L
#include <varkel.h>

#include <stdio.h>
#include <stdlib.h>

int main(void) {
    char *buffer = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    zip_store_stream *handle = zip_store_stream_start(out);
    int32_t rc = handle != NULL ? zip_store_stream_end(handle) : ZIP_ERR_NOMEM;
    fclose(out);
    printf("consumer: %zu bytes\n", size);
    free(buffer);
    return rc == ZIP_OK ? 0 : 1;
}
