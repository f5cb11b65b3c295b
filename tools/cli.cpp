#include "cli.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cleanup.h"
#include "paths.h"
#include "varkel.h"

namespace cli {

namespace {

// The high byte of the version made by that says the external attributes
// hold a Unix mode, in their upper 16 bits.
constexpr unsigned kMadeByUnix = 3;

// Whether a progress line is on the terminal now, to be cleared before a
// message is written.
bool g_progress_shown = false;

void clear_progress() {
    if (!g_progress_shown) return;
    std::fputs("\r\033[K", stderr);
    g_progress_shown = false;
}

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// "12.3 MiB" and the like.
std::string human_bytes(double count) {
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    while (count >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        count /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", count, kUnits[unit]);
    return text;
}

}  // namespace

void error(const std::string &what, const std::string &why) {
    // What went to standard output before the message stays before it on a
    // terminal or pipe that both streams share.
    std::fflush(stdout);
    clear_progress();
    std::fprintf(stderr, "varkel: %s: %s\n", what.c_str(), why.c_str());
}

void warn(const Options &options, const std::string &what, const std::string &why) {
    if (!options.quiet) error(what, why);
}

std::string errno_text() { return std::strerror(errno); }

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

namespace {

// The length of the printable UTF-8 sequence at `p` (of `left` bytes), or 0.
size_t printable_sequence_length(const unsigned char *p, size_t left) {
    return is_c1_control(p, left) ? 0 : utf8_sequence_length(p, left);
}

}  // namespace

std::string escape_name(const std::string &name) {
    std::string out;
    out.reserve(name.size());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name.data());
    size_t left = name.size();
    while (left != 0) {
        size_t length = *p >= 0x20 && *p != 0x7F && *p != '\\' ? printable_sequence_length(p, left) : 0;
        if (length != 0) {
            out.append(reinterpret_cast<const char *>(p), length);
        } else if (*p == '\n') {
            out += "\\n";
            length = 1;
        } else if (*p == '\t') {
            out += "\\t";
            length = 1;
        } else if (*p == '\\') {
            out += "\\\\";
            length = 1;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", *p);
            out += hex;
            length = 1;
        }
        p += length;
        left -= length;
    }
    return out;
}

namespace {

bool g_verbose = false;

const char *code_name(int32_t code) {
    switch (code) {
    case ZIP_OK: return "ZIP_OK";
    case ZIP_ERR_FAILED: return "ZIP_ERR_FAILED";
    case ZIP_ERR_NOMEM: return "ZIP_ERR_NOMEM";
    case ZIP_ERR_OPEN: return "ZIP_ERR_OPEN";
    case ZIP_ERR_WRITE: return "ZIP_ERR_WRITE";
    case ZIP_ERR_FORMAT: return "ZIP_ERR_FORMAT";
    case ZIP_ERR_EXTRA: return "ZIP_ERR_EXTRA";
    case ZIP_ERR_CRC: return "ZIP_ERR_CRC";
    case ZIP_ERR_TRUNCATED: return "ZIP_ERR_TRUNCATED";
    case ZIP_ERR_PASSWORD: return "ZIP_ERR_PASSWORD";
    case ZIP_ERR_METHOD: return "ZIP_ERR_METHOD";
    default: return nullptr;
    }
}

}  // namespace

void set_verbose(bool on) { g_verbose = on; }

std::string code_suffix(int32_t code) {
    if (!g_verbose) return "";
    const char *name = code_name(code);
    return name != nullptr ? std::string(" (") + name + ")" : " (result code " + std::to_string(code) + ")";
}

std::string result_words(int32_t code) { return varkel_result_text(code) + code_suffix(code); }

mode_t unix_mode(uint16_t version_made_by, uint32_t external_attributes) {
    if (version_made_by >> 8 != kMadeByUnix) return 0;
    return mode_t(external_attributes >> 16);
}

std::string count_of(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

namespace {

bool same_terminal(int a, int b) {
    struct stat sa, sb;
    return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// "42 s", "3 min 5 s", "2 h 10 min".
std::string human_duration(double seconds) {
    uint64_t s = uint64_t(seconds + 0.5);
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

}  // namespace

Progress::Progress(const Options &options)
    : enabled_(!options.quiet && isatty(STDERR_FILENO)),
      shares_stdout_(enabled_ && same_terminal(STDOUT_FILENO, STDERR_FILENO)),
      start_(now_seconds()),
      last_draw_(0) {}

Progress::~Progress() { clear_progress(); }

void Progress::entry() {
    ++entries_;
    draw(false);
}

void Progress::bytes(uint64_t count) {
    bytes_ += count;
    draw(false);
}

void Progress::set_total(uint64_t bytes) { total_ = bytes; }

void Progress::make_room() {
    if (shares_stdout_) clear_progress();
}

void Progress::finish() {
    draw(true);
    if (g_progress_shown) std::fputc('\n', stderr);
    g_progress_shown = false;
}

void Progress::draw(bool force) {
    if (!enabled_) return;
    double now = now_seconds();
    if (!force && now - last_draw_ < 0.2) return;
    last_draw_ = now;
    double elapsed = now - start_ > 1e-3 ? now - start_ : 1e-3;
    double rate = double(bytes_) / elapsed;
    std::string line = count_of(entries_, "entry", "entries") + ", " + human_bytes(double(bytes_));
    if (total_ != 0 && bytes_ <= total_) {
        line += " of " + human_bytes(double(total_));
        line += " (" + std::to_string(unsigned(double(bytes_) * 100 / double(total_))) + "%)";
    }
    line += ", " + human_bytes(rate) + "/s";
    if (total_ != 0 && bytes_ < total_ && rate > 0)
        line += ", " + human_duration(double(total_ - bytes_) / rate) + " left";
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    g_progress_shown = true;
}

Secret::~Secret() { explicit_bzero(buffer_, sizeof buffer_); }

bool Secret::matches(const Secret &other) const {
    return length_ == other.length_ && std::memcmp(buffer_, other.buffer_, length_) == 0;
}

// Reads one line (without its end, "\n" or "\r\n") a byte at a time, so no
// copy of the password stays in a stdio buffer.
bool read_secret_line(int fd, Secret *secret, bool *too_long) {
    *too_long = false;
    secret->length_ = 0;
    char c;
    ssize_t got;
    while ((got = read(fd, &c, 1)) == 1 && c != '\n') {
        if (secret->length_ + 1 >= Secret::kCapacity) {
            *too_long = true;
            continue;
        }
        secret->buffer_[secret->length_++] = c;
    }
    explicit_bzero(&c, sizeof c);
    if (secret->length_ > 0 && secret->buffer_[secret->length_ - 1] == '\r') --secret->length_;
    secret->buffer_[secret->length_] = 0;
    return got >= 0 && !*too_long;
}

namespace {

// The terminal's settings while echo is off, which a signal puts back.
struct termios g_saved_terminal;

// Echo goes off before the question appears, so that nothing typed in
// answer is shown (or discarded by the change of settings).
bool prompt(const char *question, Secret *secret) {
    if (tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return false;
    struct termios quiet = g_saved_terminal;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    cleanup::restore_terminal_on_signal(STDIN_FILENO, &g_saved_terminal);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs(question, stderr);
    std::fflush(stderr);
    bool too_long;
    bool ok = read_secret_line(STDIN_FILENO, secret, &too_long);
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    cleanup::restore_terminal_on_signal(STDIN_FILENO, nullptr);
    if (too_long) error("password", "longer than " + std::to_string(Secret::kCapacity - 1) + " bytes");
    return ok;
}

bool password_from_file(const char *path, Secret *secret) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error(path, "cannot open password file: " + errno_text());
        return false;
    }
    bool too_long;
    bool ok = read_secret_line(fd, secret, &too_long);
    if (!ok) error(path, too_long ? "password longer than " + std::to_string(Secret::kCapacity - 1) + " bytes"
                                  : "cannot read password file: " + errno_text());
    ::close(fd);
    return ok;
}

bool password_from_terminal(bool confirm, Secret *secret) {
    if (!prompt("Password: ", secret)) return false;
    if (!confirm) return true;
    Secret again;
    if (!prompt("Password again: ", &again)) return false;
    if (secret->matches(again)) return true;
    error("password", "the two entries differ");
    return false;
}

}  // namespace

unsigned key_threads() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
    int count = CPU_COUNT(&cpus);
    return count <= 1 ? 0 : unsigned(std::min(count - 1, 64));
}

bool load_password(const Options &options, bool confirm, Secret *secret) {
    if (options.password_file != nullptr) return password_from_file(options.password_file, secret);
    if (isatty(STDIN_FILENO)) return password_from_terminal(confirm, secret);
    error("password", "standard input is not a terminal to ask on; give --password-file FILE");
    return false;
}

}  // namespace cli
