// write_memory > archive.zip
//
// Writes a ZIP archive to standard output from data held in memory: each
// buffer is opened as a read-only stream with fmemopen() and added with
// VarkelZip::add_stream(), which reads it to its end and can rewind it.
// Entries keep the modification time and permission bits given here.
#include <varkel.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct MemoryFile {
    const char *name;
    std::string data;
    uint32_t mode;
};

std::string squares_table() {
    std::string table = "n,n^2\n";
    for (int i = 1; i <= 100; i++) table += std::to_string(i) + "," + std::to_string(i * i) + "\n";
    return table;
}

int32_t add_from_memory(varkel::VarkelZip &zip, const MemoryFile &file, int64_t mtime) {
    // fmemopen needs a writable buffer type even for reading; "r" never writes.
    FILE *stream = fmemopen(const_cast<char *>(file.data.data()), file.data.size(), "r");
    if (stream == nullptr) {
        std::perror("write_memory: fmemopen");
        return ZIP_ERR_OPEN;
    }
    int32_t rc = zip.add_stream(stream, file.name, mtime, file.mode);
    std::fclose(stream);
    return rc;
}

}  // namespace

int main() {
    const MemoryFile files[] = {
        {"README.txt", "Written from memory by write_memory.\n", 0644},
        {"data/squares.csv", squares_table(), 0644},
        {"bin/hello.sh", "#!/bin/sh\necho hello\n", 0755},
    };
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int32_t rc = ZIP_OK;
    {
        varkel::VarkelZip zip(stdout);
        zip.set_store_modes(true);  // store the modes above instead of the fixed 0664
        for (const MemoryFile &file : files) {
            rc = add_from_memory(zip, file, now);
            if (rc != ZIP_OK) {
                std::fprintf(stderr, "write_memory: %s: not added (result %d)\n", file.name, static_cast<int>(rc));
                break;
            }
        }
        int32_t close_rc = zip.close();  // writes the central directory
        if (rc == ZIP_OK) rc = close_rc;
    }
    if (std::fflush(stdout) != 0 && rc == ZIP_OK) rc = ZIP_ERR_WRITE;
    return rc == ZIP_OK ? 0 : 1;
}
