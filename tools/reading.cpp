// varkel list and varkel test, and the input loop they share with extract.
#include "reading.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

Selection::Selection(const Options &options)
    : members_(options.members), excludes_(options.excludes), matched_(options.members.size(), false) {}

bool Selection::chosen(const char *name) {
    for (const std::string &pattern : excludes_) {
        if (fnmatch(pattern.c_str(), name, 0) == 0) return false;
    }
    if (members_.empty()) return true;
    bool any = false;
    for (size_t i = 0; i < members_.size(); ++i) {
        if (fnmatch(members_[i].c_str(), name, 0) != 0) continue;
        matched_[i] = true;
        any = true;
    }
    return any;
}

bool Selection::report_unmatched() const {
    bool all = true;
    for (size_t i = 0; i < members_.size(); ++i) {
        if (matched_[i]) continue;
        error(escape_name(members_[i]), "no entry matches");
        all = false;
    }
    return all;
}

namespace {

// The methods of the format's list that an archive is likely to hold.
struct MethodName {
    uint16_t method;
    const char *name;
};

const MethodName kMethodNames[] = {
    {1, "shrink"}, {2, "reduce"},  {3, "reduce"}, {4, "reduce"}, {5, "reduce"}, {6, "implode"},
    {8, "deflate"}, {9, "deflate64"}, {12, "bzip2"}, {14, "LZMA"}, {93, "Zstandard"}, {95, "xz"},
    {96, "JPEG"},  {97, "WavPack"}, {98, "PPMd"},
};

// The method that marks an AES entry whose encryption the library does not read.
constexpr uint16_t kMethodAes = 99;

}  // namespace

std::string method_words(uint16_t method, int32_t encryption) {
    if (method == kMethodAes) return "encrypted with AES (method 99), which this varkel cannot decrypt";
    std::string named = "method " + std::to_string(method);
    for (const MethodName &m : kMethodNames) {
        if (m.method == method) named = std::string(m.name) + " (" + named + ")";
    }
    bool aes = encryption >= VARKEL_ENCRYPTION_AES128 && encryption <= VARKEL_ENCRYPTION_AES256;
    return std::string(aes ? "encrypted with AES and compressed with " : "compressed with ") + named +
           "; varkel reads stored entries only";
}

EntryReader::EntryReader(const Options &options, Progress &progress)
    : options_(options), progress_(progress), selection_(options) {
    set_check_central_directory(true);
    // Every name as UTF-8, whatever the archive's encoding: what is listed is
    // what extraction names the file.
    set_utf8_names(true);
}

bool EntryReader::begin(const char *name) {
    name_ = name;
    ++entries_;
    begun_offset_ = entry_header_offset();
    progress_.entry();
    return selection_.chosen(name);
}

// Printable ASCII but the backslash stands for itself in escape_name.
static bool shown_as_it_is(const std::string &name) {
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7F || c == '\\') return false;
    }
    return true;
}

void EntryReader::put_name_line(const char *prefix) const {
    std::fputs(prefix, stdout);
    if (shown_as_it_is(name_)) std::fwrite(name_.data(), 1, name_.size(), stdout);
    else std::fputs(shown_name().c_str(), stdout);
    std::fputc('\n', stdout);
}

// A line per entry goes out in large blocks when standard output is a file
// or a pipe; cli::error flushes it before a message, so the order stays. A
// terminal keeps its line buffering.
static void buffer_stdout() {
    static char buffer[1 << 16];
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

bool EntryReader::encrypted_entry() const { return entry_encryption() != VARKEL_ENCRYPTION_NONE; }

bool EntryReader::aes_entry() const {
    int32_t encryption = entry_encryption();
    return encryption >= VARKEL_ENCRYPTION_AES128 && encryption <= VARKEL_ENCRYPTION_AES256;
}

std::string EntryReader::end_words(int32_t status) {
    // A compressed entry is stepped over, and the reading goes on.
    if (status != ZIP_ERR_METHOD) entry_failed_ = true;
    std::string code = code_suffix(status);
    switch (status) {
    case ZIP_ERR_CRC:
        // A wrong password passes the encryption header's check 1 time in
        // 256; the mismatch is all that is known then.
        // An AES entry's authentication code takes the CRC-32's place.
        if (aes_entry()) return "authentication failed: the decrypted data is not what was stored" + code;
        if (encrypted_entry()) return "CRC-32 mismatch: the decrypted data is not what was stored" + code;
        return "CRC-32 mismatch: the data is damaged" + code;
    case ZIP_ERR_FORMAT: return "the data descriptor disagrees with the data" + code;
    case ZIP_ERR_TRUNCATED: return "the archive ends inside this entry" + code;
    case ZIP_ERR_METHOD: return method_words(entry_method(), entry_encryption()) + code;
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
        if (!has_password())
            return next + (aes_entry() ? ": AES-encrypted" : ": encrypted") + ", and no password was given; " +
                   kHowToGivePassword + code;
        return next + ": wrong password" + code;
    case ZIP_ERR_EXTRA: return next + ": malformed extra field" + code;
    case ZIP_ERR_METHOD: return next + ": " + method_words(entry_method(), entry_encryption()) + code;
    case ZIP_ERR_TRUNCATED:
        if (input_bytes == 0) return "empty input, not an archive" + code;
        if (entries_ == 0) return "the archive ends before its first entry is complete" + code;
        return "the archive ends early, " + after_last_entry() + ", before its central directory is complete" +
               code;
    case ZIP_ERR_FORMAT:
        if (entries_ == 0 && input_bytes >= 4 && !new_header)
            return "not a ZIP archive (it does not begin with an entry)" + code;
        if (new_header && entry_method() != 0)
            return next + ": " + method_words(entry_method(), entry_encryption()) + code;
        if (new_header) return next + ": its local header is refused" + code;
        if (directory_failure() != nullptr) return after_last_entry() + ": " + directory_failure() + code;
        return after_last_entry() + ": the central directory disagrees with the entries read" + code;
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
    if (reader.set_password(password.c_str()) == ZIP_OK) {
        reader.set_key_threads(key_threads());
        return true;
    }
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

// "-rw-r--r--" and the like, as ls prints a mode; "?" when none is known.
std::string mode_text(mode_t mode) {
    if (mode == 0) return "?";
    char text[11] = "?rwxrwxrwx";
    switch (mode & S_IFMT) {
    case S_IFREG: text[0] = '-'; break;
    case S_IFDIR: text[0] = 'd'; break;
    case S_IFLNK: text[0] = 'l'; break;
    default: break;
    }
    for (int bit = 0; bit < 9; ++bit) {
        if ((mode & (0400 >> bit)) == 0) text[1 + bit] = '-';
    }
    if (mode & S_ISUID) text[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID) text[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX) text[9] = (mode & S_IXOTH) ? 't' : 'T';
    return text;
}

// "2026-12-25 00:39", in local time, as unzip -l prints it.
std::string date_text(int64_t mtime) {
    time_t t = time_t(mtime);
    struct tm tm;
    char text[32];
    if (!known_time(mtime) || localtime_r(&t, &tm) == nullptr) return "         unknown";
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

// The long listing's name for an entry's encryption.
const char *encryption_text(int32_t encryption) {
    switch (encryption) {
    case VARKEL_ENCRYPTION_NONE: return "-";
    case VARKEL_ENCRYPTION_TRADITIONAL: return "ZipCrypto";
    case VARKEL_ENCRYPTION_AES128: return "AES-128";
    case VARKEL_ENCRYPTION_AES192: return "AES-192";
    case VARKEL_ENCRYPTION_AES256: return "AES-256";
    default: return "?";
    }
}

// One entry of a long listing, kept until the central directory has given
// its mode. Names are kept in one block, each ended by a NUL.
struct LongEntry {
    uint64_t header_offset;
    uint64_t size;
    int64_t mtime;
    size_t name_at;
    mode_t mode;
    int32_t encryption;
};

class Lister : public EntryReader {
public:
    Lister(const Options &options, Progress &progress) : EntryReader(options, progress) {
        set_names_only(true);
        set_skip_compressed(true);
        if (options.long_listing) set_central_callback(central_entry, this);
    }
    // An entry whose size follows its data is listed once its data
    // descriptor has given the size.
    int32_t file_begin(const char *name, uint64_t size) override {
        chosen_ = begin(name);
        if (!chosen_) return 0;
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
        // A compressed entry is listed like any other: listing needs no
        // decompression.
        bool listed = status == ZIP_OK || status == ZIP_ERR_METHOD;
        if (chosen_ && size_pending_) print_entry(listed ? entry_data_size() : VARKEL_SIZE_UNKNOWN);
        if (!listed) cli::error(shown_name(), end_words(status));
        return 0;
    }
    // The long listing, once the reading is over, and its totals.
    void print_long_listing();

private:
    static int32_t central_entry(void *self, const varkel_central_entry *entry) {
        static_cast<Lister *>(self)->note_mode(entry->header_offset,
                                               unix_mode(entry->version_made_by, entry->external_attributes));
        return 0;
    }
    void note_mode(uint64_t header_offset, mode_t mode);
    void print_entry(uint64_t size) {
        if (options_.long_listing) {
            long_.push_back({entry_header_offset(), size, entry_mtime(), names_.size(), 0, entry_encryption()});
            names_.insert(names_.end(), name_.c_str(), name_.c_str() + name_.size() + 1);
            return;
        }
        progress_.make_room();
        if (size == VARKEL_SIZE_UNKNOWN) std::printf("%12s  ", "-");
        else std::printf("%12" PRIu64 "  ", size);
        put_name_line("");
    }
    bool chosen_ = false;
    bool size_pending_ = false;
    std::vector<LongEntry> long_;
    std::vector<char> names_;
};

// Entries stream in the order of their offsets, so the one a central
// header names is found by halving.
void Lister::note_mode(uint64_t header_offset, mode_t mode) {
    size_t low = 0, high = long_.size();
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (long_[middle].header_offset < header_offset) low = middle + 1;
        else high = middle;
    }
    if (low < long_.size() && long_[low].header_offset == header_offset) long_[low].mode = mode;
}

void Lister::print_long_listing() {
    progress_.make_room();
    std::printf("  Length      Date    Time    Mode        Encrypted  Name\n"
                "---------  ---------- -----   ----------  ---------  ----\n");
    uint64_t total = 0;
    for (const LongEntry &e : long_) {
        std::string size = e.size == VARKEL_SIZE_UNKNOWN ? "-" : std::to_string(e.size);
        if (e.size != VARKEL_SIZE_UNKNOWN) total += e.size;
        std::printf("%9s  %s   %-10s  %-9s  %s\n", size.c_str(), date_text(e.mtime).c_str(),
                    mode_text(e.mode).c_str(), encryption_text(e.encryption), escape_name(&names_[e.name_at]).c_str());
    }
    std::printf("---------                                         -------\n"
                "%9" PRIu64 "                                         %s\n",
                total, count_of(long_.size(), "file", "files").c_str());
}

class Tester : public EntryReader {
public:
    Tester(const Options &options, Progress &progress) : EntryReader(options, progress) {
        set_deliver_runs(true);
        set_skip_compressed(true);
    }
    uint64_t sound() const { return sound_; }
    uint64_t failed() const { return failed_; }
    uint64_t compressed() const { return compressed_; }
    int32_t file_begin(const char *name, uint64_t) override {
        chosen_ = begin(name);
        return 0;
    }
    int32_t file_data(const uint8_t *, uint32_t) override { return 0; }
    int32_t file_end(int32_t status) override {
        // An entry left out by the command line is still read, and its
        // failure, which stops the reading, is still told.
        if (status == ZIP_OK && !chosen_) return 0;
        if (status == ZIP_OK) {
            ++sound_;
            if (options_.quiet) return 0;
            progress_.make_room();
            put_name_line("OK      ");
            return 0;
        }
        std::string why = end_words(status);
        progress_.make_room();
        if (status == ZIP_ERR_METHOD) {
            if (!chosen_) return 0;
            ++compressed_;
            std::printf("SKIPPED %s: %s\n", shown_name().c_str(), why.c_str());
        } else {
            ++failed_;
            std::printf("FAILED  %s: %s\n", shown_name().c_str(), why.c_str());
        }
        return 0;
    }

private:
    bool chosen_ = false;
    uint64_t sound_ = 0, failed_ = 0, compressed_ = 0;
};

}  // namespace

int run_list(const Options &options, const std::string &archive) {
    buffer_stdout();
    Progress progress(options);
    Lister lister(options, progress);
    ReadResult result = read_archive(options, archive, lister, progress);
    if (options.long_listing && result != ReadResult::kNotRead) lister.print_long_listing();
    bool all_matched = result != ReadResult::kOk || lister.selection().report_unmatched();
    return result == ReadResult::kOk && all_matched && std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

int run_test(const Options &options, const std::string &archive) {
    buffer_stdout();
    Progress progress(options);
    Tester tester(options, progress);
    ReadResult result = read_archive(options, archive, tester, progress);
    std::string shown = escape_name(archive);
    std::string sound = count_of(tester.sound(), "entry", "entries");
    std::string compressed;
    if (tester.compressed() != 0)
        compressed = ", " + count_of(tester.compressed(), "compressed entry", "compressed entries") + " not read";
    if (result == ReadResult::kOk && !options.quiet)
        std::printf("%s: %s OK%s\n", shown.c_str(), sound.c_str(), compressed.c_str());
    else if (result == ReadResult::kFailed && tester.failed() != 0)
        std::printf("%s: %s OK%s, %" PRIu64 " failed; reading stopped at the failure\n", shown.c_str(), sound.c_str(),
                    compressed.c_str(), tester.failed());
    else if (result == ReadResult::kFailed)
        std::printf("%s: not sound; %s read before the failure\n", shown.c_str(),
                    count_of(tester.entries(), "entry", "entries").c_str());
    bool all_matched = result != ReadResult::kOk || tester.selection().report_unmatched();
    bool ok = result == ReadResult::kOk && all_matched && tester.compressed() == 0;
    return ok && std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace cli
