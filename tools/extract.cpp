// varkel extract: entries written below a directory, safely on hostile
// archives.
//
// Every path is resolved from a descriptor of the target directory, one
// component at a time with O_NOFOLLOW, so neither a name nor a symbolic link
// already in the tree can lead outside it. A file's data goes to a new
// temporary file beside its final place (O_EXCL). Nothing takes its final
// name before the whole archive has been read and its central directory
// agrees with the entries streamed: until then each finished file waits
// under its temporary name, and directory entries are only remembered. Then
// files are renamed into place (never replacing anything unless --overwrite
// is given), directories made, and the modes the archive stores applied. A
// failure of the archive, or a signal, removes every temporary file and the
// directories made for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "commands.h"
#include "paths.h"
#include "reading.h"

namespace cli {

namespace {

// Runs arrive in the reader's chunks; they gather here into few writes.
constexpr size_t kWriteSize = 256 * 1024;

// What the signal handler removes: paths relative to the target directory.
struct Leftovers {
    int root = -1;
    std::vector<std::string> temporaries;  // files not yet in place, the current one last
    std::vector<std::string> directories;  // made for them, in the order made
};
Leftovers *g_leftovers = nullptr;

void remove_leftovers(const Leftovers &left) {
    for (const std::string &path : left.temporaries) unlinkat(left.root, path.c_str(), 0);
    for (size_t i = left.directories.size(); i-- > 0;) unlinkat(left.root, left.directories[i].c_str(), AT_REMOVEDIR);
}

// While the lists change, a signal only notes itself; the change, once
// done, acts on it. No system call is needed to hold signals off.
volatile sig_atomic_t g_lists_changing = 0;
volatile sig_atomic_t g_deferred_signal = 0;

void remove_leftovers_and_reraise(int signal_number) {
    if (g_lists_changing) {
        g_deferred_signal = signal_number;
        return;
    }
    if (g_leftovers != nullptr) remove_leftovers(*g_leftovers);
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Holds off the removal of the leftovers while the lists change.
class SignalsHeld {
public:
    SignalsHeld() { g_lists_changing = 1; }
    ~SignalsHeld() {
        g_lists_changing = 0;
        if (g_deferred_signal != 0) remove_leftovers_and_reraise(g_deferred_signal);
    }
};

std::string describe_open_failure(int dir_fd, const std::string &component, int open_errno) {
    struct stat st;
    std::string shown = escape_name(component);
    if (fstatat(dir_fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return "refused: \"" + shown + "\" is a symbolic link";
    if (open_errno == ENOTDIR) return "\"" + shown + "\" is not a directory";
    return "\"" + shown + "\": " + std::strerror(open_errno);
}

// A failure to write that will recur for every later file.
bool stops_extraction(int error_number) {
    return error_number == ENOSPC || error_number == EDQUOT || error_number == EROFS || error_number == EIO ||
           error_number == EFBIG;
}

// Whether the name holds a C0 control character, DEL, or a C1 control
// character in UTF-8: such a name is not created.
bool has_control_character(const std::string &name) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name.data());
    for (size_t i = 0; i < name.size(); ++i) {
        if (p[i] < 0x20 || p[i] == 0x7F || is_c1_control(p + i, name.size() - i)) return true;
    }
    return false;
}

// Creates a new, empty file under a name of its own in `dir_fd`.
int create_temporary(int dir_fd, std::string *name) {
    static std::mt19937_64 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char text[32];
        std::snprintf(text, sizeof text, ".varkel-%012llx", static_cast<unsigned long long>(random() >> 16));
        int fd = openat(dir_fd, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            *name = text;
            return fd;
        }
    }
    return -1;
}

// Moves the finished file into place; replaces only when `overwrite`.
bool move_into_place(int dir_fd, const std::string &from, const std::string &to, bool overwrite) {
    if (overwrite) return renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0;
    if (renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link fails just as well on an
    // existing name.
    if (linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return false;
    unlinkat(dir_fd, from.c_str(), 0);
    return true;
}

// An entry read whole, waiting for the central directory's verdict.
struct Finished {
    std::string dir;   // its directory, relative to the target ("" for the target)
    std::string leaf;  // its name there; empty for a directory entry
    std::string temp;  // its temporary name there
    uint64_t index;    // its position in the archive, for its attributes
};

// Directories below the target, opened one component at a time without
// following links and made where missing; the last one stays open, since
// entries come directory by directory.
class Directories {
public:
    Directories(int root, Leftovers &left) : root_(root), left_(left) {}
    ~Directories() { forget(); }
    // The descriptor of `path` (owned here), or -1 with *why and *error_number.
    int open(const std::vector<std::string> &components, size_t count, std::string *why, int *error_number);
    int open(const std::string &path, std::string *why, int *error_number) {
        PathParts parts = split_path(path);
        return open(parts.components, parts.components.size(), why, error_number);
    }
    void forget() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        path_.clear();
    }

private:
    int root_;
    Leftovers &left_;
    std::string path_;
    int fd_ = -1;
};

int Directories::open(const std::vector<std::string> &components, size_t count, std::string *why,
                      int *error_number) {
    std::string path = join_path(components, count);
    if (fd_ >= 0 && path == path_) return fd_;
    forget();
    int fd = dup(root_);
    for (size_t i = 0; fd >= 0 && i < count; ++i) {
        const char *c = components[i].c_str();
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(fd, c, flags);
        if (next < 0 && errno == ENOENT) {
            SignalsHeld held;
            bool made = mkdirat(fd, c, 0777) == 0;
            if (made || errno == EEXIST) {
                if (made) left_.directories.push_back(join_path(components, i + 1));
                next = openat(fd, c, flags);
            }
        }
        if (next < 0) {
            *error_number = errno;
            *why = describe_open_failure(fd, components[i], errno);
        }
        ::close(fd);
        fd = next;
    }
    if (fd >= 0) {
        fd_ = fd;
        path_ = path;
    }
    return fd;
}

class Extractor : public EntryReader {
public:
    Extractor(const Options &options, Progress &progress, int root)
        : EntryReader(options, progress), root_(root), dirs_(root, left_), buffer_(kWriteSize) {
        set_deliver_runs(true);
        left_.root = root;
    }
    ~Extractor() override { discard_all(); }
    bool failed() const { return failed_; }
    // After the central directory agreed: puts everything in place.
    void commit();
    // After a failure: removes every temporary file and the directories made.
    void discard_all();

    int32_t file_begin(const char *name, uint64_t size) override;
    int32_t file_data(const uint8_t *bytes, uint32_t length) override;
    int32_t file_end(int32_t status) override;

    Leftovers &leftovers() { return left_; }

private:
    void refuse(const std::string &why) {
        cli::error(shown_name(), why);
        failed_ = true;
    }
    void stop(const std::string &what, int error_number);
    void open_file(const PathParts &parts);
    // A directory entry is made only once the archive has checked out.
    void remember_directory(const PathParts &parts) {
        finished_.push_back({join_path(parts.components, parts.components.size()), "", "", index()});
    }
    bool write_out(const uint8_t *bytes, size_t length);
    bool finish_file();
    void discard_current();
    void restore_time(int fd);
    void put_file(const Finished &f);
    void put_directory(const Finished &f);
    bool stored_mode(uint64_t index, mode_t *mode) const;
    void apply_mode(int dir_fd, const char *name, bool directory, mode_t mode, const std::string &shown);

    int root_;
    Leftovers left_;
    Directories dirs_;
    std::vector<Finished> finished_;
    std::vector<uint8_t> buffer_;
    size_t fill_ = 0;
    int fd_ = -1;
    int write_errno_ = 0;
    Finished current_;
    bool failed_ = false;
    bool stopped_ = false;  // a write failed; later entries are only read
    mode_t umask_ = current_umask();
};

int32_t Extractor::file_begin(const char *name, uint64_t) {
    begin(name);
    current_ = Finished();
    if (stopped_) return 0;
    PathParts parts = split_path(name);
    if (parts.absolute) refuse("refused: absolute name");
    else if (parts.has_dotdot) refuse("refused: name with a \"..\" component");
    else if (has_control_character(name)) refuse("refused: the name holds a control character");
    else if (parts.trailing_slash) remember_directory(parts);
    else if (parts.components.empty()) refuse("refused: empty name");
    else open_file(parts);
    return 0;
}

void Extractor::stop(const std::string &what, int error_number) {
    refuse(what + ": " + std::strerror(error_number) +
           "; extraction stops (the files finished before are kept once the archive checks out)");
    stopped_ = true;
}

void Extractor::open_file(const PathParts &parts) {
    std::string why;
    int error_number = 0;
    int dir_fd = dirs_.open(parts.components, parts.components.size() - 1, &why, &error_number);
    if (dir_fd < 0) {
        if (stops_extraction(error_number)) stop("cannot make its directory", error_number);
        else refuse(why);
        return;
    }
    current_ = {join_path(parts.components, parts.components.size() - 1), parts.components.back(), "", index()};
    struct stat st;
    bool exists = fstatat(dir_fd, current_.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        refuse("cannot create it: " + errno_text());  // a name too long, say
        return;
    }
    if (exists && !options_.overwrite) {
        refuse("exists; not overwritten (give --overwrite to replace it)");
        return;
    }
    SignalsHeld held;
    fd_ = create_temporary(dir_fd, &current_.temp);
    if (fd_ < 0) {
        if (stops_extraction(errno)) stop("cannot create a file", errno);
        else refuse("cannot create a file: " + errno_text());
        return;
    }
    left_.temporaries.push_back(current_.dir.empty() ? current_.temp : current_.dir + "/" + current_.temp);
    fill_ = 0;
    write_errno_ = 0;
}

bool Extractor::write_out(const uint8_t *bytes, size_t length) {
    while (length != 0 && write_errno_ == 0) {
        ssize_t wrote = write(fd_, bytes, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) {
            write_errno_ = errno;
        } else {
            bytes += wrote;
            length -= size_t(wrote);
        }
    }
    return write_errno_ == 0;
}

// Small runs gather in the buffer; a run that would fill it goes out at once.
int32_t Extractor::file_data(const uint8_t *bytes, uint32_t length) {
    if (fd_ < 0 || write_errno_ != 0) return 0;
    if (fill_ + length <= buffer_.size()) {
        std::memcpy(buffer_.data() + fill_, bytes, length);
        fill_ += length;
        return 0;
    }
    if (write_out(buffer_.data(), fill_)) write_out(bytes, length);
    fill_ = 0;
    return 0;
}

int32_t Extractor::file_end(int32_t status) {
    if (status != ZIP_OK) {
        refuse(end_words(status) + "; not extracted");
        discard_current();
    } else if (fd_ >= 0 && !finish_file()) {
        discard_current();
    }
    return 0;
}

void Extractor::restore_time(int fd) {
    int64_t t = entry_mtime();
    if (t == -1) return;
    struct timespec times[2] = {{0, UTIME_NOW}, {time_t(t), 0}};
    futimens(fd, times);
}

// Writes what is buffered, sets the time and closes the file, which then
// waits under its temporary name.
bool Extractor::finish_file() {
    write_out(buffer_.data(), fill_);
    fill_ = 0;
    restore_time(fd_);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && write_errno_ == 0) write_errno_ = errno;
    if (write_errno_ != 0) {
        stop("cannot write", write_errno_);
        return false;
    }
    finished_.push_back(current_);
    current_.temp.clear();
    return true;
}

// Drops the file being written: its descriptor and its temporary file.
void Extractor::discard_current() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (current_.temp.empty()) return;
    SignalsHeld held;
    unlinkat(root_, left_.temporaries.back().c_str(), 0);
    left_.temporaries.pop_back();
    current_.temp.clear();
}

void Extractor::discard_all() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dirs_.forget();
    SignalsHeld held;
    remove_leftovers(left_);
    left_.temporaries.clear();
    left_.directories.clear();
    finished_.clear();
}

// The permission bits the central directory gives the entry, when the
// archive was made on Unix: never setuid, setgid or sticky, and masked by
// the umask, as files made here would be. Files are made with 0666 and
// directories with 0777 under the same mask, so a mode equal to that needs
// no change.
bool Extractor::stored_mode(uint64_t index, mode_t *mode) const {
    uint16_t made_by;
    uint32_t external;
    if (entry_attributes(index, &made_by, &external) != ZIP_OK) return false;
    mode_t stored = unix_mode(made_by, external);
    if (stored == 0) return false;
    *mode = stored & 0777 & ~umask_;
    return true;
}

// Through a descriptor opened without following links, so a link put in
// the file's place cannot redirect the change.
void Extractor::apply_mode(int dir_fd, const char *name, bool directory, mode_t mode, const std::string &shown) {
    int flags = (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = openat(dir_fd, name, flags);
    if (fd < 0 || fchmod(fd, mode) != 0) {
        cli::error(shown, "cannot set its mode: " + errno_text());
        failed_ = true;
    }
    if (fd >= 0) ::close(fd);
}

void Extractor::put_file(const Finished &f) {
    std::string why, shown = escape_name(f.dir.empty() ? f.leaf : f.dir + "/" + f.leaf);
    int error_number = 0;
    int dir_fd = dirs_.open(f.dir, &why, &error_number);
    if (dir_fd < 0) {
        cli::error(shown, why);
        failed_ = true;
        return;
    }
    mode_t mode;
    if (stored_mode(f.index, &mode) && mode != (0666 & ~umask_)) apply_mode(dir_fd, f.temp.c_str(), false, mode, shown);
    if (!move_into_place(dir_fd, f.temp, f.leaf, options_.overwrite)) {
        cli::error(shown, errno == EEXIST ? "exists; not overwritten (give --overwrite to replace it)"
                                          : "cannot put it in place: " + errno_text());
        failed_ = true;
        unlinkat(dir_fd, f.temp.c_str(), 0);
    }
}

void Extractor::put_directory(const Finished &f) {
    std::string why;
    int error_number = 0;
    if (dirs_.open(f.dir, &why, &error_number) >= 0) return;
    cli::error(escape_name(f.dir + "/"), why);
    failed_ = true;
}

void Extractor::commit() {
    for (const Finished &f : finished_) {
        if (f.leaf.empty()) put_directory(f);
        else put_file(f);
    }
    // Directory modes last, innermost first, so that a directory without
    // write permission has received its files already.
    dirs_.forget();
    for (size_t i = finished_.size(); i-- > 0;) {
        const Finished &f = finished_[i];
        mode_t mode;
        if (!f.leaf.empty() || f.dir.empty() || !stored_mode(f.index, &mode) || mode == (0777 & ~umask_)) continue;
        PathParts parts = split_path(f.dir);
        std::string why;
        int error_number = 0;
        int parent = dirs_.open(parts.components, parts.components.size() - 1, &why, &error_number);
        if (parent >= 0) apply_mode(parent, parts.components.back().c_str(), true, mode, escape_name(f.dir + "/"));
    }
    SignalsHeld held;
    left_.temporaries.clear();
    left_.directories.clear();
    finished_.clear();
}

// The target directory, made when it does not exist yet.
int open_target(const char *directory) {
    if (mkdir(directory, 0777) != 0 && errno != EEXIST) {
        error(escape_name(directory), "cannot create: " + errno_text());
        return -1;
    }
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error(escape_name(directory), "cannot open: " + errno_text());
    return fd;
}

}  // namespace

int run_extract(const Options &options, const std::string &archive) {
    int root = open_target(options.directory);
    if (root < 0) return kExitFailure;
    Progress progress(options);
    Extractor extractor(options, progress, root);
    g_leftovers = &extractor.leftovers();
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, remove_leftovers_and_reraise);
    ReadResult result = read_archive(options, archive, extractor, progress);
    if (result == ReadResult::kOk) {
        extractor.commit();
    } else {
        extractor.discard_all();
        if (result == ReadResult::kFailed) error(escape_name(archive), "nothing extracted");
    }
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
    g_leftovers = nullptr;
    ::close(root);
    return result == ReadResult::kOk && !extractor.failed() ? kExitOk : kExitFailure;
}

}  // namespace cli
