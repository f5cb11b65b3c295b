// varkel list and varkel test, and the input loop they share with extract.
#include "reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace cli {

namespace {

constexpr size_t kReadSize = 64 * 1024;

// The writer begins an archive without entries with its ZIP64 end record,
// which the reader refuses as it would any archive that lacks a first entry.
constexpr uint8_t kZip64EndSignature[4] = {0x50, 0x4b, 0x06, 0x06};

int open_input(const std::string &archive) {
    if (archive == "-") return STDIN_FILENO;
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) error(archive, "cannot open: " + errno_text());
    return fd;
}

bool give_password(const Options &options, const std::string &archive, EntryReader &reader) {
    if (!options.password_wanted) return true;
    if (archive == "-" && options.password_file == nullptr) {
        error("password", "standard input carries the archive; give --password-file FILE");
        return false;
    }
    Secret password;
    if (!load_password(options, false, &password)) return false;
    if (reader.set_password(password.c_str()) == ZIP_OK) return true;
    error("password", result_words(ZIP_ERR_NOMEM));
    return false;
}

// Feeds everything the input holds, until the reader fails. Returns false
// when the input itself could not be read; *head gets its first bytes.
bool feed_input(int fd, const std::string &archive, EntryReader &reader, Progress &progress,
                uint8_t head[4]) {
    static uint8_t buffer[kReadSize];
    uint64_t total = 0;
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error(archive, "cannot read: " + errno_text());
            return false;
        }
        if (got == 0) return true;
        for (ssize_t i = 0; i < got && total + uint64_t(i) < 4; ++i) head[total + uint64_t(i)] = buffer[i];
        total += uint64_t(got);
        progress.bytes(uint64_t(got));
        if (reader.data(buffer, uint32_t(got)) != ZIP_OK) return true;
    }
}

std::string count_of(uint64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

void report_result(const std::string &archive, int32_t rc) {
    if (rc == ZIP_ERR_PASSWORD) {
        error(archive, result_words(rc) +
                           "; give --decrypt to be asked for the password on the terminal, "
                           "or --password-file FILE");
        return;
    }
    error(archive, result_words(rc));
}

}  // namespace

bool read_archive(const Options &options, const std::string &archive, EntryReader &reader,
                  Progress &progress) {
    if (!give_password(options, archive, reader)) return false;
    int fd = open_input(archive);
    if (fd < 0) return false;
    uint8_t head[4] = {};
    bool input_ok = feed_input(fd, archive, reader, progress, head);
    if (fd != STDIN_FILENO) ::close(fd);
    int32_t rc = reader.close();
    progress.finish();
    if (!input_ok) return false;
    if (rc == ZIP_ERR_FORMAT && reader.entries() == 0 && std::memcmp(head, kZip64EndSignature, 4) == 0)
        return true;  // an archive without entries
    if (rc != ZIP_OK && rc != reader.reported()) report_result(archive, rc);
    return rc == ZIP_OK;
}

namespace {

class Lister : public EntryReader {
public:
    using EntryReader::EntryReader;
    int32_t file_begin(const char *name, uint64_t size) override {
        begin(name);
        std::printf("%12" PRIu64 "  %s\n", size, name);
        return 0;
    }
    int32_t file_data(const uint8_t *, uint32_t) override { return 0; }
    int32_t file_end(int32_t status) override {
        if (status != ZIP_OK) {
            cli::error(name_, result_words(status));
            note_reported(status);
        }
        return 0;
    }
};

class Tester : public EntryReader {
public:
    using EntryReader::EntryReader;
    uint64_t sound() const { return sound_; }
    int32_t file_begin(const char *name, uint64_t) override {
        begin(name);
        return 0;
    }
    int32_t file_data(const uint8_t *, uint32_t) override { return 0; }
    int32_t file_end(int32_t status) override {
        if (status == ZIP_OK) {
            ++sound_;
            if (!options_.quiet) std::printf("OK      %s\n", name_.c_str());
        } else {
            std::printf("FAILED  %s: %s\n", name_.c_str(), result_words(status).c_str());
            note_reported(status);
        }
        return 0;
    }

private:
    uint64_t sound_ = 0;
};

}  // namespace

int run_list(const Options &options, const std::string &archive) {
    Progress progress(options);
    Lister lister(options, progress);
    bool ok = read_archive(options, archive, lister, progress);
    return ok && std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

int run_test(const Options &options, const std::string &archive) {
    Progress progress(options);
    Tester tester(options, progress);
    bool ok = read_archive(options, archive, tester, progress);
    uint64_t failed = tester.entries() - tester.sound();
    if (ok && !options.quiet) std::printf("%s: %s OK\n", archive.c_str(), count_of(tester.sound()).c_str());
    if (!ok)
        std::printf("%s: %s OK, %" PRIu64 " failed; %s\n", archive.c_str(), count_of(tester.sound()).c_str(),
                    failed, failed != 0 ? "reading stopped at the failure" : "the archive is not sound");
    return ok && std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace cli
