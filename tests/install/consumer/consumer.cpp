// Writes an empty archive through the installed library.
#include <varkel.h>

#include <cstdio>
#include <cstdlib>

int main() {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    int32_t rc;
    {
        varkel::VarkelZip zip(out);
        rc = zip.close();
    }
    fclose(out);
    std::printf("consumer: %zu bytes\n", size);
    std::free(buffer);
    return rc == ZIP_OK ? 0 : 1;
}
