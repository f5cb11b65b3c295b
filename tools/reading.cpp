// varkel list and varkel test, and the input loop they share with extract.
#include "reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands.h"

namespace cli {

namespace {

// The reader copies each chunk into a block of its own and frees it once
// read. At 64 KiB the block stays below the allocator's threshold for
// mapping blocks of their own, so it is reused, where larger reads (1 MiB)
// measured three times slower: every block mapped and faulted in afresh.
constexpr size_t kReadSize = size_t(1) << 16;

// The writer begins an archive without entries with its ZIP64 end record,
// which the reader refuses as it would any archive that lacks a first entry.
// That archive is its three end records, 98 bytes; the input counts as an
// archive without entries only when it is exactly the bytes the writer makes
// for it (empty_archive()), so that nothing can follow them to hide entries
// that other tools find. The first bytes of the input are kept to compare.
constexpr size_t kHeadSize = 128;

// The signatures an archive may begin with: a local header, or the marker
// of a split archive's first segment before it. Any other start is not a
// ZIP archive that streams.
const char kLocalHeaderStart[] = "PK\x03\x04";
const char kSplitMarkerStart[] = "PK\x07\x08";

bool begins_like_archive(const uint8_t head[4]) {
    return std::memcmp(head, kLocalHeaderStart, 4) == 0 || std::memcmp(head, kSplitMarkerStart, 4) == 0;
}

const char *const kHowToGivePassword =
    "give --decrypt to be asked for the password on the terminal, or --password-file FILE";

}  // namespace

void EntryReader::begin(const char *name) {
    name_ = name;
    ++entries_;
    begun_offset_ = entry_header_offset();
    progress_.entry();
}

bool EntryReader::encrypted_entry() const { return entry_encryption() != VARKEL_ENCRYPTION_NONE; }

std::string EntryReader::end_words(int32_t status) {
    entry_failed_ = true;
    std::string code = code_suffix(status);
    switch (status) {
    case ZIP_ERR_CRC:
        if (encrypted_entry()) return "CRC-32 mismatch: the data is damaged or the password is wrong" + code;
        return "CRC-32 mismatch: the data is damaged" + code;
    case ZIP_ERR_FORMAT: return "the data descriptor disagrees with the data" + code;
    case ZIP_ERR_TRUNCATED: return "the archive ends inside this entry" + code;
    default: return result_words(status);
    }
}

// "entry 3 (docs/a.txt)": where the reading was when it failed between entries.
std::string EntryReader::after_last_entry() const {
    if (entries_ == 0) return "before the first entry";
    return "after entry " + std::to_string(entries_) + " (" + escape_name(name_) + ")";
}

std::string EntryReader::archive_failure(int32_t rc, const uint8_t head[4], uint64_t input_bytes) const {
    std::string code = code_suffix(rc);
    std::string next = "entry " + std::to_string(entries_ + 1);
    // A local header refused before its entry began is one the reader
    // moved on to: at another offset than the last entry begun, or the
    // first one of an input that begins like an archive.
    bool new_header = entries_ == 0 ? begins_like_archive(head) : entry_header_offset() != begun_offset_;
    if (new_header && entry_name() != nullptr) next += " (" + escape_name(entry_name()) + ")";
    switch (rc) {
    case ZIP_ERR_PASSWORD:
        // Without a password the local header is refused before the name is
        // read; a wrong one shows at the encryption header, after the name.
        if (!has_password()) return next + ": encrypted, and no password was given; " + kHowToGivePassword + code;
        return next + ": wrong password" + code;
    case ZIP_ERR_EXTRA: return next + ": malformed extra field" + code;
    case ZIP_ERR_TRUNCATED:
        if (input_bytes == 0) return "empty input, not an archive" + code;
        if (entries_ == 0) return "the archive ends before its first entry is complete" + code;
        return "the archive ends early, " + after_last_entry() + ", before its central directory is complete" +
               code;
    case ZIP_ERR_FORMAT:
        if (entries_ == 0 && input_bytes >= 4 && !new_header)
            return "not a ZIP archive (it does not begin with an entry)" + code;
        if (new_header && entry_method() != 0)
            return next + ": compressed entry (method " + std::to_string(entry_method()) +
                   "); only stored entries can be read" + code;
        if (new_header)
            return next + ": its local header is refused (sizes that disagree, a NUL in the name or a "
                          "feature this reader lacks)" + code;
        return after_last_entry() + ": the central directory disagrees with the entries read, or the next "
                                    "record is refused" + code;
    default: return result_words(rc);
    }
}

namespace {

int open_input(const std::string &archive) {
    if (archive == "-") return STDIN_FILENO;
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) error(escape_name(archive), "cannot open: " + errno_text());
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

// The input: a descriptor, and for a regular file its size and position, so
// that data the reader would only step over can be stepped over with lseek.
struct Input {
    int fd;
    bool regular = false;
    uint64_t size = 0;
    uint64_t position = 0;  // bytes read or stepped over
    uint8_t head[kHeadSize] = {};  // the first bytes
};

// In names-only mode, steps over the data the reader says it would skip,
// as far as the file reaches (so that a cut archive still reads as cut).
bool step_over_data(Input &input, EntryReader &reader, Progress &progress) {
    if (!input.regular) return true;
    uint64_t count = reader.skippable_bytes();
    if (count > input.size - input.position) count = input.size - input.position;
    // At most the file's size, so it fits an offset; where the seek fails the
    // data is simply read.
    if (count == 0 || lseek(input.fd, off_t(count), SEEK_CUR) < 0) return true;
    input.position += count;
    progress.bytes(count);
    return reader.skip_bytes(count) == ZIP_OK;
}

// Feeds everything the input holds, until the reader fails. Returns false
// when the input itself could not be read.
bool feed_input(Input &input, const std::string &archive, EntryReader &reader, Progress &progress) {
    std::vector<uint8_t> buffer(kReadSize);
    for (;;) {
        ssize_t got = read(input.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error(escape_name(archive), "cannot read: " + errno_text());
            return false;
        }
        if (got == 0) return true;
        for (size_t i = 0; i < size_t(got) && input.position + i < sizeof input.head; ++i)
            input.head[input.position + i] = buffer[i];
        input.position += uint64_t(got);
        progress.bytes(uint64_t(got));
        if (reader.data(buffer.data(), uint32_t(got)) != ZIP_OK) return true;
        if (!step_over_data(input, reader, progress)) return true;
    }
}

// Whether the input is the archive without entries that our writer makes.
// The reader stops at its first record, so the rest of it is read here.
bool without_entries(const EntryReader &reader, Input &input, int32_t rc) {
    if (reader.entries() != 0 || rc != ZIP_ERR_FORMAT || input.position >= sizeof input.head) return false;
    while (input.position < sizeof input.head) {
        ssize_t got = read(input.fd, input.head + input.position, sizeof input.head - input.position);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        input.position += uint64_t(got);
    }
    if (input.position >= sizeof input.head) return false;
    char *image = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&image, &size);
    if (fp == nullptr) return false;
    {
        varkel::VarkelZip zip(fp);
        zip.close();
    }
    bool same = std::fclose(fp) == 0 && size == input.position && std::memcmp(image, input.head, size) == 0;
    std::free(image);
    return same;
}

}  // namespace

ReadResult read_archive(const Options &options, const std::string &archive, EntryReader &reader,
                        Progress &progress) {
    if (!give_password(options, archive, reader)) return ReadResult::kNotRead;
    Input input;
    input.fd = open_input(archive);
    if (input.fd < 0) return ReadResult::kNotRead;
    struct stat st;
    if (fstat(input.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t at = lseek(input.fd, 0, SEEK_CUR);
        input.regular = at >= 0 && at <= st.st_size;
        input.size = input.regular ? uint64_t(st.st_size - at) : 0;
        progress.set_total(input.size);
    }
    bool input_ok = feed_input(input, archive, reader, progress);
    int32_t rc = reader.close();
    bool empty = input_ok && without_entries(reader, input, rc);
    if (input.fd != STDIN_FILENO) ::close(input.fd);
    progress.finish();
    if (!input_ok) return ReadResult::kFailed;
    if (empty) return ReadResult::kOk;
    if (rc != ZIP_OK && !reader.entry_failed())
        error(escape_name(archive), reader.archive_failure(rc, input.head, input.position));
    return rc == ZIP_OK ? ReadResult::kOk : ReadResult::kFailed;
}

namespace {

class Lister : public EntryReader {
public:
    Lister(const Options &options, Progress &progress) : EntryReader(options, progress) { set_names_only(true); }
    // An entry whose size follows its data is listed once its data
    // descriptor has given the size.
    int32_t file_begin(const char *name, uint64_t size) override {
        begin(name);
        if (options_.null_names) {
            progress_.make_room();
            std::fwrite(name, 1, std::strlen(name) + 1, stdout);
            return 0;
        }
        size_pending_ = size == VARKEL_SIZE_UNKNOWN;
        if (!size_pending_) print_entry(size);
        return 0;
    }
    int32_t file_data(const uint8_t *, uint32_t) override { return 0; }
    int32_t file_end(int32_t status) override {
        if (size_pending_) print_entry(status == ZIP_OK ? entry_data_size() : VARKEL_SIZE_UNKNOWN);
        if (status != ZIP_OK) cli::error(shown_name(), end_words(status));
        return 0;
    }

private:
    void print_entry(uint64_t size) {
        progress_.make_room();
        if (size == VARKEL_SIZE_UNKNOWN) std::printf("%12s  %s\n", "-", shown_name().c_str());
        else std::printf("%12" PRIu64 "  %s\n", size, shown_name().c_str());
    }
    bool size_pending_ = false;
};

class Tester : public EntryReader {
public:
    Tester(const Options &options, Progress &progress) : EntryReader(options, progress) { set_deliver_runs(true); }
    uint64_t sound() const { return sound_; }
    int32_t file_begin(const char *name, uint64_t) override {
        begin(name);
        return 0;
    }
    int32_t file_data(const uint8_t *, uint32_t) override { return 0; }
    int32_t file_end(int32_t status) override {
        if (status == ZIP_OK) {
            ++sound_;
            if (options_.quiet) return 0;
            progress_.make_room();
            std::printf("OK      %s\n", shown_name().c_str());
        } else {
            std::string why = end_words(status);
            progress_.make_room();
            std::printf("FAILED  %s: %s\n", shown_name().c_str(), why.c_str());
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
    ReadResult result = read_archive(options, archive, lister, progress);
    return result == ReadResult::kOk && std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

int run_test(const Options &options, const std::string &archive) {
    Progress progress(options);
    Tester tester(options, progress);
    ReadResult result = read_archive(options, archive, tester, progress);
    std::string shown = escape_name(archive);
    uint64_t failed = tester.entries() - tester.sound();
    if (result == ReadResult::kOk && !options.quiet)
        std::printf("%s: %s OK\n", shown.c_str(), count_of(tester.sound(), "entry", "entries").c_str());
    else if (result == ReadResult::kFailed && failed != 0)
        std::printf("%s: %s OK, %" PRIu64 " failed; reading stopped at the failure\n", shown.c_str(),
                    count_of(tester.sound(), "entry", "entries").c_str(), failed);
    else if (result == ReadResult::kFailed)
        std::printf("%s: not sound; %s read before the failure\n", shown.c_str(),
                    count_of(tester.entries(), "entry", "entries").c_str());
    return result == ReadResult::kOk && std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace cli
