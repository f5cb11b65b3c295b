// varkel extract: entries written below a directory, safely on hostile
// archives.
//
// Every path is resolved from a descriptor of the target directory, one
// component at a time with O_NOFOLLOW, so neither a name nor a symbolic link
// already in the tree can lead outside it. A file's data goes to a new
// temporary file beside its final place (O_EXCL). Nothing takes its final
// name before the whole archive has been read and its central directory
// agrees with the entries streamed: until then each finished file waits
// under its temporary name, and directory entries are only remembered. The
// central directory, as it is read, gives each entry its mode and time, and
// tells which entries are symbolic links. Then files are renamed into place
// (never replacing anything unless --overwrite is given), directories made,
// links made last, so that nothing is ever written through one, and the
// directories' modes and times applied, innermost first. A failure of the
// archive, or a signal, removes every temporary file and the directories
// made for them.
//
// What waits for the verdict is kept small, since an archive may hold
// millions of entries: one record of fixed size per entry and its path in
// one block of names. Removal walks each path from the target directory
// again, a component at a time, so the depth of a tree never matters.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cleanup.h"
#include "commands.h"
#include "paths.h"
#include "reading.h"

namespace cli {

namespace {

// Runs arrive in the reader's chunks; they gather here into few writes.
constexpr size_t kWriteSize = 256 * 1024;

// Temporary names: this prefix and 12 hexadecimal digits.
constexpr char kTempPrefix[] = ".varkel-";
constexpr size_t kTempDigits = 12;
constexpr size_t kTempNameSize = sizeof kTempPrefix + kTempDigits;

// Formats without allocating, as the signal handler must.
void temp_name(uint64_t id, char out[kTempNameSize]) {
    std::memcpy(out, kTempPrefix, sizeof kTempPrefix - 1);
    for (size_t i = 0; i < kTempDigits; ++i)
        out[sizeof kTempPrefix - 1 + i] = "0123456789abcdef"[(id >> (4 * (kTempDigits - 1 - i))) & 0xF];
    out[kTempNameSize - 1] = 0;
}

enum class Kind : uint8_t { kFile, kDirectory, kLink };

// Where an entry stands until the commit.
enum class Stage : uint8_t {
    kWaiting,  // a file under its temporary name, or a directory to make
    kDone,     // in place, removed, or refused: nothing left to remove
};

// An entry read whole, waiting for the central directory's verdict.
struct Pending {
    uint64_t header_offset;  // of its local header, which the central directory names
    uint64_t temp_id;        // its temporary name (files and links with a name)
    int64_t mtime;           // see known_time()
    size_t path_at;          // its path below the target, in the name block
    uint32_t dir_length;     // of that path, the bytes of its directory ("" at the top)
    uint32_t mode;           // from the central directory; 0 while none is known
    int fd;                  // an unnamed file, held open until it is linked into place; else -1
    Kind kind;
    Stage stage;             // read by the signal handler
    bool retime;             // the central directory gives another time than the file has
    bool described;          // its central header has been read
};

// The names of the entries and of the directories made, each ended by a
// NUL, in one block.
class NameBlock {
public:
    size_t add(const char *text, size_t length) {
        size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), text, text + length);
        bytes_.push_back(0);
        return at;
    }
    const char *at(size_t offset) const { return bytes_.data() + offset; }
    void clear() { bytes_.clear(); }

private:
    std::vector<char> bytes_;
};

// Opens the directory named by the first `length` bytes of `path` (a path
// of names joined by single slashes) below `root`, a component at a time,
// without following links. Async-signal-safe. -1 with errno on failure.
int open_below(int root, const char *path, size_t length) {
    int fd = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = 0;
    while (fd >= 0 && at < length) {
        size_t end = at;
        while (end < length && path[end] != '/') ++end;
        char part[NAME_MAX + 1];
        int next = -1;
        if (end - at <= NAME_MAX) {
            std::memcpy(part, path + at, end - at);
            part[end - at] = 0;
            next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            errno = ENAMETOOLONG;
        }
        int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
        at = end + 1;
    }
    return fd;
}

// Everything a signal or a failure must remove: the waiting temporary
// files, then the directories made for them, innermost first.
struct Leftovers {
    int root = -1;
    NameBlock names;  // of the pending entries
    std::vector<Pending> pending;
    // The directories made, in the order made. Their paths have a block of
    // their own, which may grow while paths in `names` are in use.
    NameBlock made_names;
    std::vector<size_t> made;

    void remove_all() const;
};

// Async-signal-safe: a walk of paths already recorded, and system calls.
void Leftovers::remove_all() const {
    int dir_fd = -1;
    const char *dir_path = nullptr;
    uint32_t dir_length = 0;
    for (const Pending &p : pending) {
        // An unnamed file goes with its descriptor.
        if (p.stage != Stage::kWaiting || p.kind == Kind::kDirectory || p.fd >= 0) continue;
        const char *path = names.at(p.path_at);
        // Files come directory by directory: the last one opened mostly serves.
        if (dir_fd < 0 || dir_length != p.dir_length || std::memcmp(dir_path, path, dir_length) != 0) {
            if (dir_fd >= 0) ::close(dir_fd);
            dir_fd = open_below(root, path, p.dir_length);
            dir_path = path;
            dir_length = p.dir_length;
        }
        char name[kTempNameSize];
        temp_name(p.temp_id, name);
        if (dir_fd >= 0) unlinkat(dir_fd, name, 0);
    }
    if (dir_fd >= 0) ::close(dir_fd);
    for (size_t i = made.size(); i-- > 0;) {
        const char *path = made_names.at(made[i]);
        const char *slash = std::strrchr(path, '/');
        size_t parent_length = slash == nullptr ? 0 : size_t(slash - path);
        int parent = open_below(root, path, parent_length);
        if (parent < 0) continue;
        unlinkat(parent, slash == nullptr ? path : slash + 1, AT_REMOVEDIR);
        ::close(parent);
    }
}

Leftovers *g_leftovers = nullptr;

void remove_leftovers_on_signal() {
    if (g_leftovers != nullptr) g_leftovers->remove_all();
}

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

// A temporary name's number, at random.
uint64_t fresh_temp_id() {
    static std::mt19937_64 random(std::random_device{}());
    return random() >> 16;
}

// Creates a new, empty file under a temporary name in `dir_fd`.
int create_temporary(int dir_fd, uint64_t *id) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *id = fresh_temp_id();
        char name[kTempNameSize];
        temp_name(*id, name);
        int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Files without a name (O_TMPFILE) take one with a single linkat at the
// commit, where a named temporary file needs its own entry in the directory,
// a rename and a call by name to set its mode. They are held open until
// then, as many as the limit on descriptors allows, and vanish by
// themselves when the process ends. Where the file system or the kernel
// does not have them, or a link cannot be made from the descriptor, files
// get temporary names.
class UnnamedFiles {
public:
    // Opens an unnamed file in `dir_fd`, or gives -1 when none may be had
    // now: the caller then makes a named one.
    int open(int dir_fd);
    // Gives the unnamed file `fd` the name `name` in `dir_fd`; errno on failure.
    bool link(int fd, int dir_fd, const char *name) const;
    void closed() { --open_; }
    // The descriptors unnamed files may hold: the limit, raised to its hard
    // value, less a margin for directories and the input.
    void set_budget();

private:
    enum class Way { kUntried, kEmptyPath, kProcPath, kNone };
    static bool link_by(Way way, int fd, int dir_fd, const char *name);
    Way way_ = Way::kUntried;
    size_t open_ = 0, budget_ = 0;
};

void UnnamedFiles::set_budget() {
    constexpr rlim_t kMargin = 64;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > kMargin) budget_ = size_t(limit.rlim_cur - kMargin);
}

bool UnnamedFiles::link_by(Way way, int fd, int dir_fd, const char *name) {
    if (way == Way::kEmptyPath) return linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0;
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, dir_fd, name, AT_SYMLINK_FOLLOW) == 0;
}

bool UnnamedFiles::link(int fd, int dir_fd, const char *name) const { return link_by(way_, fd, dir_fd, name); }

int UnnamedFiles::open(int dir_fd) {
    if (way_ == Way::kNone || open_ >= budget_) return -1;
    // Readable too: a link entry's target is read back from it.
    int fd = openat(dir_fd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) way_ = Way::kNone;
        return -1;
    }
    // A first, separate one shows how a link can be made, under a
    // temporary name that goes again at once (a file linked once cannot be
    // linked again after the name is gone).
    if (way_ == Way::kUntried) {
        way_ = Way::kNone;
        int probe_fd = openat(dir_fd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
        for (Way way : {Way::kEmptyPath, Way::kProcPath}) {
            char probe[kTempNameSize];
            temp_name(fresh_temp_id(), probe);
            if (probe_fd < 0 || !link_by(way, probe_fd, dir_fd, probe)) continue;
            unlinkat(dir_fd, probe, 0);
            way_ = way;
            break;
        }
        if (probe_fd >= 0) ::close(probe_fd);
    }
    if (way_ == Way::kNone) {
        ::close(fd);
        return -1;
    }
    ++open_;
    return fd;
}

// fchmodat2 (Linux 6.6), the one call that changes a mode by name without
// following a link in the name's place. Its number is the same on the
// architectures listed; elsewhere the mode is set through a descriptor.
#if defined(SYS_fchmodat2)
constexpr long kFchmodat2 = SYS_fchmodat2;
#elif defined(__linux__) && (defined(__x86_64__) || defined(__i386__) || defined(__arm__) || defined(__aarch64__) || \
                             defined(__riscv))
constexpr long kFchmodat2 = 452;
#else
constexpr long kFchmodat2 = -1;
#endif

// Sets the mode of `name` in `dir_fd`, never through a link. False on any
// failure, which the caller meets again through a descriptor and reports
// from there: where a kernel, an emulator or a filter lacks the call
// (ENOSYS, or EPERM from a filter) it is not tried again.
bool chmod_by_name(int dir_fd, const char *name, mode_t mode) {
    static std::atomic<bool> missing{kFchmodat2 < 0};
    if (missing.load(std::memory_order_relaxed)) return false;
    if (syscall(kFchmodat2, dir_fd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOSYS || errno == EPERM) missing.store(true, std::memory_order_relaxed);
    return false;
}

// Threads that put files in place: a few, since the kernel's work for one
// file system scales no further.
unsigned publish_threads() { return std::min(key_threads(), 4u); }

// A few threads that run the jobs posted, in turn. Where no thread starts,
// running() is false and the caller does the work itself.
class Workers {
public:
    explicit Workers(unsigned count) {
        try {
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
        }
    }
    // Ends the threads once every job posted is done.
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        work_ready_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    bool running() const { return !threads_.empty(); }
    // Runs `job` on a worker, which then sets *done.
    void post(std::function<void()> job, bool *done) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back({std::move(job), done});
        }
        work_ready_.notify_one();
    }
    // Returns once the job that sets *done has run.
    void wait(const bool *done) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_done_.wait(lock, [done] { return *done; });
    }

private:
    struct Job {
        std::function<void()> run;
        bool *done;
    };
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job.run();
            lock.lock();
            *job.done = true;
            job_done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_, job_done_;
    std::deque<Job> jobs_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

// What putting a waiting file in place met: found by a worker, told by the
// main thread.
struct Published {
    enum class Attribute : uint8_t { kSet, kModeFailed, kTimeFailed };
    Attribute attribute = Attribute::kSet;
    bool unnamed = false;       // it was an unnamed file, whose descriptor is now closed
    bool placed = false;        // it has its name
    bool write_failed = false;  // an unnamed file's data failed at its close; its name is gone again
    int attribute_errno = 0;
    int place_errno = 0;        // why it is not placed, or why its write failed
};

// Moves the finished file into place; replaces only when `overwrite`.
bool move_into_place(int dir_fd, const char *from, const char *to, bool overwrite) {
    if (overwrite) return renameat(dir_fd, from, dir_fd, to) == 0;
    if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link fails just as well on an
    // existing name.
    if (linkat(dir_fd, from, dir_fd, to, 0) != 0) return false;
    unlinkat(dir_fd, from, 0);
    return true;
}

// Why a link's target is refused, or null when it stays inside the target
// directory: it may climb with leading ".." components no higher than the
// link's own directory (`depth` components below the target), which are
// real directories made here; a ".." after a name could climb out of a
// directory that is itself a link, so it is refused.
const char *link_target_refusal(const std::string &target, size_t depth) {
    if (target.empty()) return "refused: a symbolic link with an empty target";
    if (target.find('\0') != std::string::npos) return "refused: a symbolic link whose target holds a NUL byte";
    PathParts parts = split_path(target);
    if (parts.absolute) return "refused: a symbolic link to an absolute path";
    if (parts.inner_dotdot) return "refused: a symbolic link whose target has a \"..\" after a name";
    if (parts.leading_dotdots > depth) return "refused: a symbolic link that leads outside the directory extracted to";
    return nullptr;
}

// Directories below the target, opened one component at a time without
// following links and made where missing; the last one stays open, since
// entries come directory by directory.
class Directories {
public:
    explicit Directories(Leftovers &left) : left_(left) {}
    ~Directories() { forget(); }
    // The descriptor of the directory `path` (`length` bytes; owned here),
    // or -1 with *why and *error_number.
    int open(const char *path, size_t length, std::string *why, int *error_number);
    void forget() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        path_.clear();
    }

private:
    Leftovers &left_;
    std::string path_;
    int fd_ = -1;
};

int Directories::open(const char *path, size_t length, std::string *why, int *error_number) {
    if (fd_ >= 0 && path_.size() == length && path_.compare(0, length, path, length) == 0) return fd_;
    forget();
    int fd = dup(left_.root);
    size_t at = 0;
    while (fd >= 0 && at < length) {
        size_t end = at;
        while (end < length && path[end] != '/') ++end;
        std::string component(path + at, end - at);
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(fd, component.c_str(), flags);
        if (next < 0 && errno == ENOENT) {
            cleanup::Hold held;
            bool made = mkdirat(fd, component.c_str(), 0777) == 0;
            if (made || errno == EEXIST) {
                if (made) left_.made.push_back(left_.made_names.add(path, end));
                next = openat(fd, component.c_str(), flags);
            }
        }
        if (next < 0) {
            *error_number = errno;
            *why = describe_open_failure(fd, component, errno);
        }
        ::close(fd);
        fd = next;
        at = end + 1;
    }
    if (fd >= 0) {
        fd_ = fd;
        path_.assign(path, length);
    }
    return fd;
}

// A path in the name block, split at its directory.
struct PlacedPath {
    const char *full;
    std::string dir;
    const char *leaf;
};

class Extractor : public EntryReader {
public:
    Extractor(const Options &options, Progress &progress, int root)
        : EntryReader(options, progress), dirs_(left_), buffer_(kWriteSize) {
        set_deliver_runs(true);
        set_skip_compressed(true);
        set_central_callback(central_entry, this);
        left_.root = root;
        unnamed_.set_budget();
    }
    ~Extractor() override { discard_all(); }
    bool failed() const { return failed_; }
    uint64_t placed() const { return placed_; }
    // Files put in place that no central header described: with -k after a
    // failure before the central directory, which alone tells a link.
    uint64_t undescribed() const { return undescribed_; }
    uint64_t left_alone() const { return left_alone_; }
    // Once the archive has checked out (or with -k whatever it did): puts
    // everything in place.
    void commit();
    // After a failure: removes every temporary file and the directories made.
    void discard_all();

    int32_t file_begin(const char *name, uint64_t size) override;
    int32_t file_data(const uint8_t *bytes, uint32_t length) override;
    int32_t file_end(int32_t status) override;

    Leftovers &leftovers() { return left_; }

private:
    static int32_t central_entry(void *self, const varkel_central_entry *entry) {
        static_cast<Extractor *>(self)->note_central(*entry);
        return 0;
    }
    void note_central(const varkel_central_entry &entry);
    void refuse(const std::string &why) {
        cli::error(shown_name(), why);
        failed_ = true;
    }
    void stop(const std::string &what, int error_number);
    void add_pending(const std::string &path, Kind kind);
    void open_file(const std::string &path);
    bool write_out(const uint8_t *bytes, size_t length);
    bool finish_file();
    void discard_current();
    void close_unnamed(Pending &p);
    PlacedPath placed_path(const Pending &p) const;
    void report(const PlacedPath &path, const std::string &why);
    void refuse_duplicates();
    int open_parent(const Pending &p);
    void move_in(int dir_fd, const char *temp, const PlacedPath &path, const Pending &p);
    void tell_placed(bool moved, int move_errno, const PlacedPath &path, const Pending &p);
    int take_waiting(Pending &p, char temp[kTempNameSize]);
    void put_file(Pending &p);
    void put_files();
    void put_file_batch(int dir_fd, size_t begin, size_t end, Published *results);
    Published publish_file(int dir_fd, Pending &p) const;
    void tell_published(Pending &p, const Published &r);
    void put_link(Pending &p);
    void put_directory(Pending &p);
    void finish_directory(const Pending &p);
    void apply_attributes(int dir_fd, const char *name, int fd, const Pending &p);
    void set_attributes(int dir_fd, const char *name, int fd, const Pending &p, Published *r) const;
    void report_attributes(const Pending &p, const Published &r);
    const char *leaf_of(const Pending &p) const;
    void announce(const PlacedPath &path, bool directory);

    Leftovers left_;
    Directories dirs_;
    UnnamedFiles unnamed_;
    std::vector<uint8_t> buffer_;
    size_t fill_ = 0;
    int fd_ = -1;
    int write_errno_ = 0;
    bool chosen_ = false;   // the current entry is among those the command line chose
    bool current_ = false;  // the last pending entry is the one being written
    bool failed_ = false;
    bool stopped_ = false;  // a write failed; later entries are only read
    uint64_t placed_ = 0, left_alone_ = 0, undescribed_ = 0;
    mode_t umask_ = current_umask();
};

int32_t Extractor::file_begin(const char *name, uint64_t) {
    current_ = false;
    chosen_ = begin(name);
    if (!chosen_ || stopped_) return 0;
    PathParts parts = split_path(name);
    if (parts.absolute) return refuse("refused: absolute name"), 0;
    if (parts.has_dotdot) return refuse("refused: name with a \"..\" component"), 0;
    if (parts.components.size() <= options_.strip_components) return 0;  // nothing left once stripped
    parts.components.erase(parts.components.begin(), parts.components.begin() + options_.strip_components);
    std::string path = join_path(parts.components, parts.components.size());
    if (parts.trailing_slash) add_pending(path, Kind::kDirectory);
    else open_file(path);
    return 0;
}

void Extractor::add_pending(const std::string &path, Kind kind) {
    size_t slash = path.rfind('/');
    cleanup::Hold held;
    Pending p = {entry_header_offset(), 0, entry_mtime(), 0, uint32_t(slash == std::string::npos ? 0 : slash),
                 0, -1, kind, Stage::kWaiting, false, false};
    p.path_at = left_.names.add(path.data(), path.size());
    left_.pending.push_back(p);
}

void Extractor::stop(const std::string &what, int error_number) {
    refuse(what + ": " + std::strerror(error_number) +
           "; extraction stops (the files finished before are kept once the archive checks out)");
    stopped_ = true;
}

void Extractor::open_file(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string why;
    int error_number = 0;
    int dir_fd = dirs_.open(path.data(), slash == std::string::npos ? 0 : slash, &why, &error_number);
    if (dir_fd < 0) {
        if (stops_extraction(error_number)) stop("cannot make its directory", error_number);
        else refuse(why);
        return;
    }
    cleanup::Hold held;
    uint64_t id = 0;
    int unnamed = options_.overwrite ? -1 : unnamed_.open(dir_fd);
    fd_ = unnamed >= 0 ? unnamed : create_temporary(dir_fd, &id);
    if (fd_ < 0) {
        if (stops_extraction(errno)) stop("cannot create a file", errno);
        else refuse("cannot create a file: " + errno_text());
        return;
    }
    add_pending(path, Kind::kFile);
    left_.pending.back().temp_id = id;
    left_.pending.back().fd = unnamed;
    current_ = true;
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
        // An entry left out by the command line is still read, and its
        // failure, which stops the reading, is still told.
        if (!chosen_ && status == ZIP_ERR_METHOD) return 0;
        refuse(end_words(status) + (status == ZIP_ERR_METHOD ? "" : "; not extracted"));
        discard_current();
    } else if (fd_ >= 0 && !finish_file()) {
        discard_current();
    }
    return 0;
}

// Writes what is buffered, sets the time and closes the file, which then
// waits under its temporary name.
bool Extractor::finish_file() {
    write_out(buffer_.data(), fill_);
    fill_ = 0;
    int64_t mtime = left_.pending.back().mtime;
    if (known_time(mtime)) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(mtime), 0}};
        futimens(fd_, times);
    }
    int fd = fd_;
    fd_ = -1;
    // An unnamed file stays open until the commit, which closes it.
    if (left_.pending.back().fd < 0 && ::close(fd) != 0 && write_errno_ == 0) write_errno_ = errno;
    if (write_errno_ != 0) {
        stop("cannot write", write_errno_);
        return false;
    }
    current_ = false;
    return true;
}

// Drops the file being written: its descriptor and its temporary file.
void Extractor::discard_current() {
    bool unnamed = current_ && left_.pending.back().fd >= 0;
    if (fd_ >= 0 && !unnamed) ::close(fd_);
    fd_ = -1;
    if (!current_) return;
    current_ = false;
    Pending &p = left_.pending.back();
    if (unnamed) {
        close_unnamed(p);
        cleanup::Hold held;
        left_.pending.pop_back();
        return;
    }
    char name[kTempNameSize];
    temp_name(p.temp_id, name);
    std::string why;
    int error_number = 0;
    int dir_fd = dirs_.open(left_.names.at(p.path_at), p.dir_length, &why, &error_number);
    cleanup::Hold held;
    if (dir_fd >= 0) unlinkat(dir_fd, name, 0);
    left_.pending.pop_back();
}

void Extractor::close_unnamed(Pending &p) {
    if (p.fd < 0) return;
    ::close(p.fd);
    p.fd = -1;
    unnamed_.closed();
}

void Extractor::discard_all() {
    bool unnamed = current_ && left_.pending.back().fd >= 0;
    if (fd_ >= 0 && !unnamed) ::close(fd_);
    fd_ = -1;
    current_ = false;
    for (Pending &p : left_.pending) close_unnamed(p);
    dirs_.forget();
    cleanup::Hold held;
    left_.remove_all();
    left_.pending.clear();
    left_.made.clear();
    left_.names.clear();
    left_.made_names.clear();
}

// Entries stream in the order of their offsets, so the one a central
// header names is found by halving. What it gives is applied only once the
// archive has checked out.
void Extractor::note_central(const varkel_central_entry &entry) {
    auto found = std::lower_bound(left_.pending.begin(), left_.pending.end(), entry.header_offset,
                                  [](const Pending &p, uint64_t offset) { return p.header_offset < offset; });
    if (found == left_.pending.end() || found->header_offset != entry.header_offset) return;
    mode_t mode = unix_mode(entry.version_made_by, entry.external_attributes);
    found->mode = mode;
    found->described = true;
    if (found->kind == Kind::kFile && (mode & S_IFMT) == S_IFLNK) found->kind = Kind::kLink;
    if (known_time(entry.mtime) && entry.mtime != found->mtime) {
        found->mtime = entry.mtime;
        found->retime = found->kind == Kind::kFile;
    }
}

PlacedPath Extractor::placed_path(const Pending &p) const {
    const char *full = left_.names.at(p.path_at);
    return {full, std::string(full, p.dir_length), full + p.dir_length + (p.dir_length != 0 ? 1 : 0)};
}

void Extractor::report(const PlacedPath &path, const std::string &why) {
    cli::error(escape_name(path.full), why);
    failed_ = true;
}

void Extractor::announce(const PlacedPath &path, bool directory) {
    ++placed_;
    if (!options_.verbose) return;
    progress_.make_room();
    std::printf("%s%s\n", escape_name(path.full).c_str(), directory ? "/" : "");
}

// A second file or link of a name the archive already holds is refused, so
// that the archive does not read one way here and another elsewhere.
void Extractor::refuse_duplicates() {
    std::vector<size_t> order;
    for (size_t i = 0; i < left_.pending.size(); ++i) {
        if (left_.pending[i].kind != Kind::kDirectory) order.push_back(i);
    }
    auto path_of = [this](size_t i) { return left_.names.at(left_.pending[i].path_at); };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return std::strcmp(path_of(a), path_of(b)) < 0; });
    for (size_t k = 1; k < order.size(); ++k) {
        if (std::strcmp(path_of(order[k - 1]), path_of(order[k])) != 0) continue;
        Pending &p = left_.pending[order[k]];
        report(placed_path(p), "a second entry of this name in the archive; not extracted");
        if (p.fd >= 0) {
            close_unnamed(p);
            p.stage = Stage::kDone;
            continue;
        }
        int dir_fd = open_parent(p);
        char name[kTempNameSize];
        temp_name(p.temp_id, name);
        cleanup::Hold held;
        if (dir_fd >= 0) unlinkat(dir_fd, name, 0);
        p.stage = Stage::kDone;
    }
}

// The permission bits the central directory gives the entry, when the
// archive was made on Unix, and its time where it differs from the one set
// already: by name or through a descriptor, never following a link, so a
// link put in the file's place cannot redirect the change. Never setuid, setgid
// or sticky, and masked by the umask, as files made here would be. Files
// are made with 0666 and directories with 0777 under the same mask, so a
// mode equal to that needs no change.
// `fd` is the entry's own descriptor when it has one (an unnamed file), else
// -1.
void Extractor::apply_attributes(int dir_fd, const char *name, int fd, const Pending &p) {
    Published r;
    set_attributes(dir_fd, name, fd, p, &r);
    report_attributes(p, r);
}

// The system calls of apply_attributes, safe on any thread: what failed
// goes into *r.
void Extractor::set_attributes(int dir_fd, const char *name, int fd, const Pending &p, Published *r) const {
    bool directory = p.kind == Kind::kDirectory;
    mode_t mode = mode_t(p.mode) & 0777 & ~umask_;
    bool change_mode = p.mode != 0 && mode != ((directory ? 0777 : 0666) & ~umask_);
    bool change_time = directory ? known_time(p.mtime) : p.retime;
    if (!change_mode && !change_time) return;
    struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(p.mtime), 0}};
    auto failed = [r](Published::Attribute what) {
        r->attribute = what;
        r->attribute_errno = errno;
    };
    // A file under its temporary name: by name, two calls at most instead
    // of an open, the changes and a close.
    if (fd < 0 && !directory && (!change_mode || chmod_by_name(dir_fd, name, mode))) {
        if (change_time && utimensat(dir_fd, name, times, AT_SYMLINK_NOFOLLOW) != 0)
            failed(Published::Attribute::kTimeFailed);
        return;
    }
    int flags = (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    bool own = fd < 0;
    if (own) fd = openat(dir_fd, name, flags);
    if (fd < 0 || (change_mode && fchmod(fd, mode) != 0)) failed(Published::Attribute::kModeFailed);
    else if (change_time && futimens(fd, times) != 0) failed(Published::Attribute::kTimeFailed);
    if (own && fd >= 0) ::close(fd);
}

void Extractor::report_attributes(const Pending &p, const Published &r) {
    if (r.attribute == Published::Attribute::kModeFailed)
        report(placed_path(p), std::string("cannot set its mode: ") + std::strerror(r.attribute_errno));
    else if (r.attribute == Published::Attribute::kTimeFailed)
        report(placed_path(p), std::string("cannot set its time: ") + std::strerror(r.attribute_errno));
}

const char *Extractor::leaf_of(const Pending &p) const {
    return left_.names.at(p.path_at) + p.dir_length + (p.dir_length != 0 ? 1 : 0);
}

// The descriptor of the directory that holds `p` (owned by dirs_), or -1
// after reporting why.
int Extractor::open_parent(const Pending &p) {
    std::string why;
    int error_number = 0;
    const char *path = left_.names.at(p.path_at);
    int dir_fd = dirs_.open(path, p.dir_length, &why, &error_number);
    if (dir_fd < 0) report(placed_path(p), why);
    return dir_fd;
}

// Gives the temporary file (or link) its name.
void Extractor::move_in(int dir_fd, const char *temp, const PlacedPath &path, const Pending &p) {
    bool moved = move_into_place(dir_fd, temp, path.leaf, options_.overwrite);
    int move_errno = errno;
    if (!moved) unlinkat(dir_fd, temp, 0);
    tell_placed(moved, move_errno, path, p);
}

void Extractor::tell_placed(bool moved, int move_errno, const PlacedPath &path, const Pending &p) {
    if (moved && !p.described) ++undescribed_;
    if (moved) return announce(path, false);
    if (move_errno == EEXIST && options_.skip_existing) ++left_alone_;
    else if (move_errno == EEXIST) report(path, "exists; not overwritten (give --overwrite to replace it)");
    else report(path, std::string("cannot put it in place: ") + std::strerror(move_errno));
}

// Gives the directory's descriptor of waiting `p` and its temporary name,
// or -1 after reporting why. The caller marks it done once it has taken its
// name or is gone, so that a signal before then still removes it.
int Extractor::take_waiting(Pending &p, char temp[kTempNameSize]) {
    temp_name(p.temp_id, temp);
    return open_parent(p);
}

void Extractor::put_file(Pending &p) {
    int dir_fd = open_parent(p);
    if (dir_fd < 0) return close_unnamed(p);
    tell_published(p, publish_file(dir_fd, p));
}

// Sets the waiting file's mode and time and gives it its name; safe on any
// thread, since it only makes system calls and touches `p` alone.
Published Extractor::publish_file(int dir_fd, Pending &p) const {
    Published r;
    char temp[kTempNameSize];
    temp_name(p.temp_id, temp);
    set_attributes(dir_fd, temp, p.fd, p, &r);
    const char *leaf = leaf_of(p);
    if (p.fd < 0) {
        r.placed = move_into_place(dir_fd, temp, leaf, options_.overwrite);
        r.place_errno = errno;
        if (!r.placed) unlinkat(dir_fd, temp, 0);
        return r;
    }
    r.unnamed = true;
    r.placed = unnamed_.link(p.fd, dir_fd, leaf);
    r.place_errno = errno;
    // Data that could not be written shows at the latest here.
    if (::close(p.fd) != 0 && r.placed) {
        r.write_failed = true;
        r.place_errno = errno;
        unlinkat(dir_fd, leaf, 0);
    }
    p.fd = -1;
    return r;
}

void Extractor::tell_published(Pending &p, const Published &r) {
    if (r.unnamed) unnamed_.closed();
    report_attributes(p, r);
    PlacedPath path = placed_path(p);
    if (r.write_failed) return report(path, std::string("cannot write: ") + std::strerror(r.place_errno));
    tell_placed(r.placed, r.place_errno, path, p);
}

void Extractor::put_file_batch(int dir_fd, size_t begin, size_t end, Published *results) {
    for (size_t i = begin; i < end; ++i) {
        Pending &p = left_.pending[i];
        if (p.stage == Stage::kWaiting && p.kind == Kind::kFile) *results++ = publish_file(dir_fd, p);
    }
}

// Putting many files in place is the kernel's work, on different files that
// run side by side even in one directory. With many files and more than
// one processor, workers take batches of files of one directory each,
// through a descriptor of their own, while this thread tells what each file
// met, in the entries' order, as putting them in place one by one would.
void Extractor::put_files() {
    constexpr size_t kBatchFiles = 256, kMinFiles = 1024, kInFlight = 16;
    auto waiting_file = [](const Pending &p) { return p.stage == Stage::kWaiting && p.kind == Kind::kFile; };
    std::vector<Pending> &pending = left_.pending;
    size_t files = size_t(std::count_if(pending.begin(), pending.end(), waiting_file));
    Workers workers(files >= kMinFiles ? publish_threads() : 0);
    struct Batch {
        size_t begin, end;
        std::vector<Published> results;
        bool done = false;
    };
    std::deque<Batch> in_flight;
    auto tell_oldest = [&] {
        Batch &b = in_flight.front();
        workers.wait(&b.done);
        const Published *r = b.results.data();
        for (size_t i = b.begin; i < b.end; ++i) {
            if (!waiting_file(pending[i])) continue;
            tell_published(pending[i], *r++);
            pending[i].stage = Stage::kDone;
        }
        in_flight.pop_front();
    };
    for (size_t i = 0; i < pending.size();) {
        Pending &first = pending[i];
        if (!waiting_file(first)) {
            ++i;
            continue;
        }
        std::string why;
        int error_number = 0;
        int dir_fd = workers.running() ? dirs_.open(left_.names.at(first.path_at), first.dir_length, &why, &error_number) : -1;
        int own_fd = dir_fd >= 0 ? fcntl(dir_fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (own_fd < 0) {  // here, after what went before is told, and its failure told with it
            while (!in_flight.empty()) tell_oldest();
            put_file(first);
            first.stage = Stage::kDone;
            ++i;
            continue;
        }
        const char *dir = left_.names.at(first.path_at);
        size_t end = i, count = 0;
        for (; end < pending.size() && count < kBatchFiles; ++end) {
            const Pending &p = pending[end];
            if (!waiting_file(p)) continue;
            if (p.dir_length != first.dir_length || std::memcmp(left_.names.at(p.path_at), dir, p.dir_length) != 0) break;
            ++count;
        }
        in_flight.push_back({i, end, std::vector<Published>(count)});
        Batch &b = in_flight.back();
        workers.post(
            [this, &b, own_fd] {
                put_file_batch(own_fd, b.begin, b.end, b.results.data());
                ::close(own_fd);
            },
            &b.done);
        if (in_flight.size() >= kInFlight) tell_oldest();
        i = end;
    }
    while (!in_flight.empty()) tell_oldest();
}

// The target is the file's data, read back from the temporary file, which
// never takes the link's name.
void Extractor::put_link(Pending &p) {
    PlacedPath path = placed_path(p);
    char temp[kTempNameSize];
    int dir_fd = take_waiting(p, temp);
    if (dir_fd < 0) return;
    char target[PATH_MAX];
    ssize_t got = -1;
    if (p.fd >= 0) {
        got = pread(p.fd, target, sizeof target, 0);
        close_unnamed(p);
        p.temp_id = fresh_temp_id();
        temp_name(p.temp_id, temp);
    } else {
        int fd = openat(dir_fd, temp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            got = pread(fd, target, sizeof target, 0);
            ::close(fd);
        }
        unlinkat(dir_fd, temp, 0);
    }
    if (got < 0) return report(path, "cannot read its target back: " + errno_text());
    if (size_t(got) == sizeof target) return report(path, "refused: a symbolic link whose target is too long");
    std::string text(target, size_t(got));
    size_t depth = p.dir_length == 0 ? 0 : split_path(path.dir).components.size();
    if (const char *refusal = link_target_refusal(text, depth)) return report(path, refusal);
    // Made under the temporary name and moved, so that --overwrite and an
    // existing name behave as for files.
    if (symlinkat(text.c_str(), dir_fd, temp) != 0) return report(path, "cannot make the link: " + errno_text());
    move_in(dir_fd, temp, path, p);
}

void Extractor::put_directory(Pending &p) {
    PlacedPath path = placed_path(p);
    std::string why;
    int error_number = 0;
    size_t length = std::strlen(path.full);
    if (dirs_.open(path.full, length, &why, &error_number) >= 0) return announce(path, true);
    p.stage = Stage::kDone;
    cli::error(escape_name(std::string(path.full) + "/"), why);
    failed_ = true;
}

void Extractor::finish_directory(const Pending &p) {
    int parent = open_parent(p);
    PlacedPath path = placed_path(p);
    if (parent >= 0) apply_attributes(parent, path.leaf, -1, p);
}

void Extractor::commit() {
    refuse_duplicates();
    for (Pending &p : left_.pending) {
        if (p.stage == Stage::kWaiting && p.kind == Kind::kDirectory) put_directory(p);
    }
    put_files();
    // Links last, so that no entry is written through one.
    for (Pending &p : left_.pending) {
        if (p.stage != Stage::kWaiting || p.kind != Kind::kLink) continue;
        put_link(p);
        p.stage = Stage::kDone;
    }
    // Directory modes and times last, innermost first, so that a directory
    // without write permission has received its files already, and its time
    // is not moved by them.
    for (size_t i = left_.pending.size(); i-- > 0;) {
        const Pending &p = left_.pending[i];
        if (p.stage == Stage::kWaiting && p.kind == Kind::kDirectory) finish_directory(p);
    }
    dirs_.forget();
    cleanup::Hold held;
    left_.pending.clear();
    left_.made.clear();
    left_.names.clear();
    left_.made_names.clear();
}

// -p: the data of the entries chosen, to standard output as it is read.
class Piper : public EntryReader {
public:
    Piper(const Options &options, Progress &progress) : EntryReader(options, progress) {
        set_deliver_runs(true);
        set_skip_compressed(true);
    }
    bool failed() const { return failed_; }
    int32_t file_begin(const char *name, uint64_t) override {
        chosen_ = begin(name) && name[0] != 0 && name[std::strlen(name) - 1] != '/';
        return 0;
    }
    // A failed write is told once, at the end; the archive is still read
    // through, so that its own failures are told too.
    int32_t file_data(const uint8_t *bytes, uint32_t length) override {
        if (!chosen_ || write_errno_ != 0) return 0;
        if (std::fwrite(bytes, 1, length, stdout) != length) write_errno_ = errno;
        return 0;
    }
    // Flushes standard output; false after naming the failure.
    bool finish_output() {
        if (std::fflush(stdout) != 0 && write_errno_ == 0) write_errno_ = errno;
        if (write_errno_ == 0) return true;
        cli::error("standard output", std::string("cannot write: ") + std::strerror(write_errno_));
        return false;
    }
    int32_t file_end(int32_t status) override {
        if (status == ZIP_OK || (!chosen_ && status == ZIP_ERR_METHOD)) return 0;
        std::fflush(stdout);
        cli::error(shown_name(), end_words(status));
        failed_ = true;
        return 0;
    }

private:
    bool chosen_ = false;
    bool failed_ = false;
    int write_errno_ = 0;
};

// The target directory, made when it does not exist yet (*made says so).
int open_target(const char *directory, bool *made) {
    *made = mkdir(directory, 0777) == 0;
    if (!*made && errno != EEXIST) {
        error(escape_name(directory), "cannot create: " + errno_text());
        return -1;
    }
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error(escape_name(directory), "cannot open: " + errno_text());
    return fd;
}

int run_to_stdout(const Options &options, const std::string &archive) {
    Progress progress(options);
    Piper piper(options, progress);
    ReadResult result = read_archive(options, archive, piper, progress);
    bool all_matched = result != ReadResult::kOk || piper.selection().report_unmatched();
    bool written = piper.finish_output();
    return result == ReadResult::kOk && all_matched && written && !piper.failed() ? kExitOk : kExitFailure;
}

}  // namespace

int run_extract(const Options &options, const std::string &archive) {
    if (options.to_stdout) return run_to_stdout(options, archive);
    cleanup::ignore_file_size_signal();
    bool made_root = false;
    int root = open_target(options.directory, &made_root);
    if (root < 0) return kExitFailure;
    int root_ticket = made_root ? cleanup::track(AT_FDCWD, options.directory, true) : -1;
    Progress progress(options);
    Extractor extractor(options, progress, root);
    g_leftovers = &extractor.leftovers();
    cleanup::remove_also_on_signal(remove_leftovers_on_signal);
    ReadResult result = read_archive(options, archive, extractor, progress);
    bool salvaged = result == ReadResult::kFailed && options.keep_going;
    if (result == ReadResult::kOk || salvaged) {
        extractor.commit();
    } else {
        extractor.discard_all();
        if (result == ReadResult::kFailed) error(escape_name(archive), "nothing extracted");
    }
    if (salvaged)
        error(escape_name(archive), "--keep-going: " + count_of(extractor.placed(), "entry", "entries") +
                                        " that checked out extracted; the rest left out");
    if (salvaged && extractor.undescribed() != 0)
        warn(options, escape_name(archive),
             "--keep-going: the reading stopped before the central directory, which alone marks a symbolic link; " +
                 count_of(extractor.undescribed(), "entry was extracted as a regular file",
                          "entries were extracted as regular files"));
    cleanup::remove_also_on_signal(nullptr);
    g_leftovers = nullptr;
    ::close(root);
    if (made_root && extractor.placed() == 0) cleanup::remove(root_ticket);
    else if (made_root) cleanup::release(root_ticket);
    if (extractor.left_alone() != 0)
        warn(options, escape_name(options.directory),
             count_of(extractor.left_alone(), "file exists", "files exist") + " and left alone (--skip-existing)");
    bool all_matched = result != ReadResult::kOk || extractor.selection().report_unmatched();
    return result == ReadResult::kOk && all_matched && !extractor.failed() ? kExitOk : kExitFailure;
}

}  // namespace cli
