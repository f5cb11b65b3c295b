// Shared pieces of the varkel command: options, messages, result codes in
// words, the progress line and passwords.
#ifndef VARKEL_TOOL_CLI_H
#define VARKEL_TOOL_CLI_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct Options {
    bool quiet = false;
    bool password_wanted = false;        // --encrypt / --decrypt, or a password file
    const char *password_file = nullptr;
    const char *directory = ".";         // extract -d
    bool overwrite = false;              // extract --overwrite
    bool verbose = false;                // -v: result codes beside the words
    bool null_names = false;             // list -0 / --null: raw names ended by NUL
    bool follow_links = false;           // create -L / --follow-links
    bool force = false;                  // create --force: replace a file that is not an archive
    bool skip_links = false;             // create --skip-links: store no symbolic link
    bool zipcrypto = false;              // create --encryption=zipcrypto: the traditional cipher
    // list, test, extract: the entries chosen. Members are names or shell
    // patterns given after the archive (none: every entry), excludes the
    // patterns of -x; an entry is chosen when it matches a member and no
    // exclude.
    std::vector<std::string> members;
    std::vector<std::string> excludes;
    bool long_listing = false;           // list -l / --long
    bool to_stdout = false;              // extract -p / --to-stdout
    unsigned strip_components = 0;      // extract --strip-components N
    bool skip_existing = false;          // extract -n / --skip-existing
    bool keep_going = false;             // extract -k / --keep-going
};

// Exit statuses: 0 only on full success.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// "varkel: <what>: <why>" on standard error, always.
void error(const std::string &what, const std::string &why);
// The same for notes and warnings, which -q silences.
void warn(const Options &options, const std::string &what, const std::string &why);
// The process's umask, which can only be read by setting it.
mode_t current_umask();
// The text of errno.
std::string errno_text();

// A name as it may be shown on a terminal: control characters, DEL, bytes
// that are not valid UTF-8 and the backslash come out as \xHH (\n, \t and
// \\ for the common ones); printable UTF-8 passes unchanged.
std::string escape_name(const std::string &name);

// A result code in words, e.g. "CRC-32 mismatch"; with -v its name follows,
// "CRC-32 mismatch (ZIP_ERR_CRC)".
std::string result_words(int32_t code);
// " (ZIP_ERR_CRC)" and the like with -v, else nothing.
std::string code_suffix(int32_t code);
// Whether result codes are shown beside the words (-v); set once by main.
void set_verbose(bool on);

// The Unix mode (type and permission bits) that a central directory
// header's version made by and external attributes give, or 0 when the
// archive was not made on Unix or stores none.
mode_t unix_mode(uint16_t version_made_by, uint32_t external_attributes);

// Whether a time the reader gives (entry_mtime(), the central callback's)
// is one: mktime's failure (-1) and INT64_MIN (VARKEL_TIME_UNKNOWN) are not.
inline bool known_time(int64_t t) { return t != -1 && t != INT64_MIN; }

// "1 entry", "2 entries".
std::string count_of(uint64_t n, const char *one, const char *many);

// A line on standard error, redrawn at most a few times a second, showing
// entries, bytes and the rate, and with a known total the percentage and the
// time left. Silent unless standard error is a terminal and -q was not
// given. Messages clear it first, and so does make_room() before a line
// goes to standard output on the same terminal.
class Progress {
public:
    explicit Progress(const Options &options);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void entry();
    void bytes(uint64_t count);
    // The bytes expected in all, when known, for a percentage and the time left.
    void set_total(uint64_t bytes);
    // Whether the line is drawn at all, so that work done only for it can
    // be left out.
    bool enabled() const { return enabled_; }
    // Clears the line when standard output is the terminal it is drawn on,
    // so that an output line is not glued to it.
    void make_room();
    // Draws the final state and ends the line.
    void finish();

private:
    void draw(bool force);
    bool enabled_;
    bool shares_stdout_;
    uint64_t entries_ = 0, bytes_ = 0, total_ = 0;
    double start_, last_draw_;
};

// A password held in a fixed buffer that is wiped when it goes.
class Secret {
public:
    Secret() = default;
    ~Secret();
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    const char *c_str() const { return buffer_; }
    bool matches(const Secret &other) const;
    static constexpr size_t kCapacity = 1024;

private:
    friend bool read_secret_line(int fd, Secret *secret, bool *too_long);
    char buffer_[kCapacity] = {};
    size_t length_ = 0;
};

// Threads to derive AES keys ahead of the entries (PBKDF2 costs half a
// millisecond an entry with Nettle, one or more with libcrypto, and on a
// tree of small files it is nearly all the work): one fewer than the
// processors this process may run on, at most 64, and none on a single
// processor.
unsigned key_threads();

// The password from --password-file (its first line) or, when standard input
// is a terminal, from a prompt without echo (asked twice when `confirm`).
// Reports the failure itself and returns false.
bool load_password(const Options &options, bool confirm, Secret *secret);

}  // namespace cli

#endif
