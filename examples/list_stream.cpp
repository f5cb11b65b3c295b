// list_stream < archive.zip
//
// Reads a ZIP archive from standard input as a stream, in chunks, and prints
// the size and name of each entry once its data has been read and its CRC-32
// checked. The central directory is checked as well: the exit status is 0
// only when every entry was sound and the directory describes exactly the
// entries streamed.
#include <varkel.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

class Lister : public varkel::VarkelUnzip {
public:
    Lister() {
        set_check_central_directory(true);
        set_deliver_runs(true);  // file_data gets runs of bytes, not one at a time
    }

    int failed() const { return failed_; }

    int32_t file_begin(const char *name, uint64_t) override {
        name_ = name;
        size_ = 0;
        return 0;
    }

    int32_t file_data(const uint8_t *, uint32_t length) override {
        size_ += length;
        return 0;
    }

    // `status` is ZIP_OK once the data matched the entry's CRC-32 (and, when
    // the archive is encrypted, the password).
    int32_t file_end(int32_t status) override {
        if (status == ZIP_OK) {
            std::printf("%12" PRIu64 "  %s\n", size_, name_.c_str());
        } else {
            std::fprintf(stderr, "list_stream: %s: damaged (result %d)\n", name_.c_str(), static_cast<int>(status));
            failed_++;
        }
        return 0;
    }

private:
    std::string name_;
    uint64_t size_ = 0;
    int failed_ = 0;
};

}  // namespace

int main() {
    Lister lister;
    static unsigned char buffer[64 * 1024];
    int32_t rc = ZIP_OK;
    size_t n;
    while (rc == ZIP_OK && (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        rc = lister.data(buffer, static_cast<uint32_t>(n));
    if (std::ferror(stdin)) {
        std::perror("list_stream: standard input");
        rc = ZIP_ERR_FAILED;
    }
    int32_t close_rc = lister.close();  // the end of the archive: checks what is still open
    if (rc == ZIP_OK) rc = close_rc;
    if (rc != ZIP_OK) std::fprintf(stderr, "list_stream: not a sound archive (result %d)\n", static_cast<int>(rc));
    return rc == ZIP_OK && lister.failed() == 0 ? 0 : 1;
}
