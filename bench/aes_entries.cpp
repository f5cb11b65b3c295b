// AES-256 entries through the library alone, for bench/aes.sh: writes the
// files named on standard input (one path a line, stored under that name)
// to an archive, or reads an archive in runs and discards the data. Prints
// the seconds taken; exits 1 when an entry fails.
//   aes_entries create ARCHIVE PASSWORD [aes|zipcrypto [KEY_THREADS]] < paths
//   aes_entries test ARCHIVE PASSWORD [KEY_THREADS [CHUNK_BYTES]]
// CHUNK_BYTES (default 65536) is the size of each read handed to the reader.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "varkel.h"

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

int create(const char *archive, const char *password, bool aes, unsigned key_threads) {
    std::vector<std::string> paths;
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        line[std::strcspn(line, "\n")] = 0;
        if (line[0] != 0) paths.push_back(line);
    }
    double start = now();
    FILE *out = std::fopen(archive, "wb");
    if (out == nullptr) return 1;
    static char buffer[1 << 20];
    setvbuf(out, buffer, _IOFBF, sizeof buffer);
    int status = 0;
    {
        varkel::VarkelZip zip(out);
        if (zip.set_password(password) != ZIP_OK ||
            (aes && zip.set_encryption(VARKEL_ENCRYPTION_AES256) != ZIP_OK))
            return 1;
        zip.set_key_threads(key_threads);
        for (const std::string &path : paths) {
            int32_t rc = zip.add_file(path.c_str(), path.c_str());
            if (rc != ZIP_OK) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), varkel_result_text(rc));
                status = 1;
            }
        }
        if (zip.close() != ZIP_OK) status = 1;
    }
    if (std::fclose(out) != 0) status = 1;
    std::printf("%.3f\n", now() - start);
    return status;
}

class Discard : public varkel::VarkelUnzip {
public:
    int failures = 0;
    int32_t file_begin(const char *, uint64_t) override { return 0; }
    int32_t file_data(const uint8_t *, uint32_t) override { return 0; }
    int32_t file_end(int32_t status) override {
        if (status != ZIP_OK) ++failures;
        return 0;
    }
};

int test(const char *archive, const char *password, unsigned key_threads, size_t chunk_bytes) {
    double start = now();
    FILE *in = std::fopen(archive, "rb");
    if (in == nullptr) return 1;
    Discard reader;
    reader.set_deliver_runs(true);
    reader.set_key_threads(key_threads);
    reader.set_password(password);
    // 64 KiB by default, as the tool reads: larger blocks are mapped afresh by malloc.
    std::vector<uint8_t> chunk(chunk_bytes);
    int32_t rc = ZIP_OK;
    size_t got;
    while (rc == ZIP_OK && (got = std::fread(chunk.data(), 1, chunk.size(), in)) != 0)
        rc = reader.data(chunk.data(), uint32_t(got));
    std::fclose(in);
    int32_t closed = reader.close();
    std::printf("%.3f\n", now() - start);
    if (rc != ZIP_OK || closed != ZIP_OK || reader.failures != 0) {
        std::fprintf(stderr, "%s: %s\n", archive, varkel_result_text(rc != ZIP_OK ? rc : closed));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::strcmp(argv[1], "create") == 0)
        return create(argv[2], argv[3], argc < 5 || std::strcmp(argv[4], "zipcrypto") != 0,
                      argc >= 6 ? unsigned(std::atoi(argv[5])) : 0);
    if (argc >= 4 && argc <= 6 && std::strcmp(argv[1], "test") == 0) {
        long chunk_bytes = argc == 6 ? std::atol(argv[5]) : 1 << 16;
        if (chunk_bytes > 0 && chunk_bytes <= INT32_MAX)
            return test(argv[2], argv[3], argc >= 5 ? unsigned(std::atoi(argv[4])) : 0, size_t(chunk_bytes));
    }
    std::fprintf(stderr, "usage: aes_entries create ARCHIVE PASSWORD [aes|zipcrypto [KEY_THREADS]] < paths\n"
                         "       aes_entries test ARCHIVE PASSWORD [KEY_THREADS [CHUNK_BYTES]]\n");
    return 2;
}
