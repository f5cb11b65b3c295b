// varkel create: stored archives of files and directory trees.
//
// Entries are named by the paths as given, made relative, and a directory's
// entries follow it in byte order of their names. Every operand is checked
// before the output is touched. The tree is then walked by descriptor: each
// file is opened without following links, judged by fstat of what was
// opened, and stored from that same descriptor, so nothing can be swapped in
// between the check and the read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "cleanup.h"
#include "commands.h"
#include "output.h"
#include "paths.h"
#include "varkel.h"

namespace cli {

namespace {

// The writer, and the one thing the tool needs beyond its public functions:
// once the output has been cut back to the start of a failed entry, the
// writer's count of bytes written must say so too, or the offsets of later
// entries would be wrong. That count is the protected bytes_written, which
// the class leaves to derived classes for such uses: it is set back only to
// an offset the writer itself reported between two entries, when no entry
// is open and nothing of the cut entry is listed, so every later offset is
// again that of the bytes in the file.
class ArchiveWriter : public varkel::VarkelZip {
public:
    explicit ArchiveWriter(FILE *fp) : VarkelZip(fp) {}
    uint64_t offset() const { return bytes_written; }
    void output_cut_back_to(uint64_t offset) { bytes_written = offset; }
};

// A command-line path, checked, with the entry name it gives.
struct Operand {
    std::string path;
    std::string name;  // empty: a directory whose contents go to the top
    bool refused = false;  // reported already; nothing to store
};

// A directory's identity, to find a link that leads back above itself.
using DirId = std::pair<dev_t, ino_t>;

struct Child {
    std::string name;
    unsigned char type;  // DT_* from the directory, DT_UNKNOWN when it does not say
    bool operator<(const Child &other) const { return name < other.name; }
};

// The entries of an open directory, sorted bytewise, or false with errno set.
// The directory is left open in *out for the caller to close (null when it
// could not be opened); `fd` is consumed either way.
bool sorted_children(int fd, DIR **out, std::vector<Child> *children) {
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    errno = 0;
    while (struct dirent *d = readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") children->push_back({name, d->d_type});
    }
    int read_errno = errno;
    std::sort(children->begin(), children->end());
    *out = dir;
    errno = read_errno;
    return read_errno == 0;
}

int open_flags(bool follow) {
    return O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
}

// A path by which the writer, which takes a directory's time and mode from
// a path, finds the directory open on `fd` itself rather than whatever is at
// `path` by then; `path` where the system offers no such name.
std::string descriptor_path(int fd, const std::string &path) {
    static const bool have_fd_names = access("/proc/self/fd", X_OK) == 0;
    return have_fd_names ? "/proc/self/fd/" + std::to_string(fd) : path;
}

// The bytes of the regular files below the open directory `fd` (consumed),
// and of the targets of the links stored as links, for the progress line's
// total.
uint64_t tree_size(int fd, const Options &options, std::set<DirId> *above) {
    bool follow = options.follow_links;
    DIR *dir = nullptr;
    std::vector<Child> children;
    sorted_children(fd, &dir, &children);
    if (dir == nullptr) return 0;
    uint64_t total = 0;
    for (const Child &child : children) {
        struct stat st;
        if (fstatat(dirfd(dir), child.name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && !options.skip_links)) total += uint64_t(st.st_size);
        if (!S_ISDIR(st.st_mode) || !above->insert({st.st_dev, st.st_ino}).second) continue;
        int sub = openat(dirfd(dir), child.name.c_str(), open_flags(follow) | O_DIRECTORY);
        if (sub >= 0) total += tree_size(sub, options, above);
        above->erase({st.st_dev, st.st_ino});
    }
    closedir(dir);
    return total;
}

// One run of create: walks the checked operands into the writer.
class TreeWriter {
public:
    TreeWriter(const Options &options, const std::string &archive, ArchiveWriter &zip, ArchiveOutput &output,
               Progress &progress)
        : options_(options), archive_(archive), zip_(zip), output_(output), progress_(progress) {
        if (progress_.enabled()) output_.count_writes([this](size_t length) { count_written(length); });
    }
    ~TreeWriter() { output_.count_writes(nullptr); }

    void add_operand(const Operand &operand);
    void report_skipped_links();
    bool stopped() const { return stopped_; }
    bool failed() const { return failed_; }

private:
    void add_at(const std::string &prefix, int dirfd, const std::string &leaf, const std::string &path,
                const std::string &name, unsigned char type);
    void add_directory(const std::string &name, const std::string &path, int fd, const struct stat &st);
    void add_children(const std::string &prefix, const std::string &path, int fd);
    void add_regular(const std::string &name, const std::string &path, int fd, const struct stat &st);
    void add_link(int dirfd, const std::string &leaf, const std::string &path, const std::string &name);
    int32_t store(FILE *source, const std::string &name, const struct stat &st);
    bool erase_failed_entry(uint64_t start);
    bool skip_kind(const std::string &path, mode_t mode);
    bool skip_output(const struct stat &st);
    bool skip_repeated(const std::string &path, const std::string &name);
    void skip_link(const std::string &path);
    void report_add_failure(const std::string &path, int32_t rc, bool left_trace, bool retried, int fd);
    void count_written(size_t length);

    const Options &options_;
    const std::string &archive_;
    ArchiveWriter &zip_;
    ArchiveOutput &output_;
    Progress &progress_;
    std::set<std::string> names_;  // entry names so far, to store none twice
    std::set<DirId> above_;        // the directories being walked
    uint64_t links_skipped_ = 0;
    // The entry being stored, for progress inside it: its size, the bytes
    // handed to the archive for it (headers too, so never beyond its size
    // in the count), and what the progress line has counted of it.
    uint64_t entry_size_ = 0, entry_written_ = 0, entry_counted_ = 0;
    bool noted_output_ = false;
    bool failed_ = false;   // something was left out
    bool stopped_ = false;  // the archive cannot be written any more
};

void TreeWriter::add_operand(const Operand &operand) {
    if (operand.refused) {
        failed_ = true;
        return;
    }
    add_at("", AT_FDCWD, operand.path, operand.path, operand.name, DT_UNKNOWN);
}

// Adds what `leaf` names in the directory `dirfd` as the entry `name`;
// `type` is what the directory listing said it is.
void TreeWriter::add_at(const std::string &prefix, int dirfd, const std::string &leaf, const std::string &path,
                        const std::string &name, unsigned char type) {
    if (stopped_) return;
    bool follow = options_.follow_links;
    if (type == DT_UNKNOWN || (type == DT_LNK && follow)) {
        struct stat st;
        if (fstatat(dirfd, leaf.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            error(escape_name(path), errno_text());
            failed_ = true;
            return;
        }
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_LNK && options_.skip_links) return skip_link(path);
    if (type != DT_LNK && skip_kind(path, type == DT_DIR ? S_IFDIR : type == DT_REG ? S_IFREG : S_IFIFO)) return;
    if (!is_valid_utf8(name)) {
        error(escape_name(path), "skipped: the name is not valid UTF-8, which entry names must be");
        failed_ = true;
        return;
    }
    if (type == DT_LNK) return add_link(dirfd, leaf, path, prefix + name);
    int fd = openat(dirfd, leaf.c_str(), open_flags(follow));
    if (fd < 0) {
        // A link where the listing showed none: it was put there since.
        if (errno == ELOOP && !follow)
            return options_.skip_links ? skip_link(path) : add_link(dirfd, leaf, path, prefix + name);
        error(escape_name(path), "cannot open: " + errno_text());
        failed_ = true;
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error(escape_name(path), errno_text());
        failed_ = true;
        ::close(fd);
        return;
    }
    if (skip_kind(path, st.st_mode) || skip_output(st)) {
        ::close(fd);
        return;
    }
    std::string full = prefix + name;
    if (S_ISDIR(st.st_mode)) add_directory(full, path, fd, st);
    else add_regular(full, path, fd, st);
}

// Devices, pipes and sockets are not stored.
bool TreeWriter::skip_kind(const std::string &path, mode_t mode) {
    if (S_ISDIR(mode) || S_ISREG(mode)) return false;
    warn(options_, escape_name(path), "skipped: not a regular file or directory");
    return true;
}

// Neither the archive being written nor the one it replaces is stored; the
// message names the archive, whichever of the two was met.
bool TreeWriter::skip_output(const struct stat &st) {
    if (!output_.is_output(st.st_dev, st.st_ino)) return false;
    if (!noted_output_) warn(options_, escape_name(archive_), "skipped: the archive is not stored in itself");
    noted_output_ = true;
    return true;
}

void TreeWriter::skip_link(const std::string &path) {
    ++links_skipped_;
    warn(options_, escape_name(path), "skipped: symbolic link (--skip-links; give -L to store what it points to)");
}

void TreeWriter::report_skipped_links() {
    if (links_skipped_ == 0) return;
    warn(options_, "note", count_of(links_skipped_, "symbolic link", "symbolic links") + " skipped");
}

// The same entry twice (a path given twice, or inside another one given)
// would make an archive that extracts ambiguously.
bool TreeWriter::skip_repeated(const std::string &path, const std::string &name) {
    if (names_.insert(name).second) return false;
    warn(options_, escape_name(path), "skipped: the entry \"" + escape_name(name) + "\" is already in the archive");
    return true;
}

void TreeWriter::add_directory(const std::string &name, const std::string &path, int fd, const struct stat &st) {
    bool top = name.empty();  // "." or "/": the contents go to the top
    if (!top && skip_repeated(path, name + "/")) {
        ::close(fd);
        return;
    }
    DirId id{st.st_dev, st.st_ino};
    if (above_.count(id) != 0) {
        ::close(fd);
        warn(options_, escape_name(path), "skipped: it leads back to a directory that holds it");
        return;
    }
    if (!top) {
        uint64_t start = zip_.offset();
        int32_t rc = zip_.add_dir(descriptor_path(fd, path).c_str(), (name + "/").c_str());
        if (rc != ZIP_OK) {
            ::close(fd);
            report_add_failure(path, rc, zip_.offset() != start && !erase_failed_entry(start), false, -1);
            return;
        }
        progress_.entry();
    }
    above_.insert(id);
    add_children(top ? "" : name + "/", path, fd);
    above_.erase(id);
}

void TreeWriter::add_children(const std::string &prefix, const std::string &path, int fd) {
    DIR *dir = nullptr;
    std::vector<Child> children;
    if (!sorted_children(fd, &dir, &children)) {
        error(escape_name(path), "cannot list the directory: " + errno_text());
        failed_ = true;
    }
    if (dir == nullptr) return;
    std::string base = path.empty() || path.back() == '/' ? path : path + "/";
    for (const Child &child : children)
        add_at(prefix, dirfd(dir), child.name, base + child.name, child.name, child.type);
    closedir(dir);
}

// Stores the regular file open on `fd` (consumed). One that changes while it
// is stored is cut out of the archive and stored again, once.
void TreeWriter::add_regular(const std::string &name, const std::string &path, int fd, const struct stat &st) {
    if (skip_repeated(path, name)) {
        ::close(fd);
        return;
    }
    FILE *source = fdopen(fd, "rb");
    if (source == nullptr) {
        ::close(fd);
        error(escape_name(path), "cannot open: " + errno_text());
        failed_ = true;
        return;
    }
    // Every read fills the writer's own buffer: stdio's would only add a copy.
    setvbuf(source, nullptr, _IONBF, 0);
    uint64_t start = zip_.offset();
    entry_counted_ = 0;
    int32_t rc = store(source, name, st);
    bool retried = false;
    if (rc == ZIP_ERR_CRC && erase_failed_entry(start)) {
        // Its time and size have changed too.
        retried = true;
        rewind(source);
        struct stat now;
        rc = fstat(fd, &now) == 0 ? store(source, name, now) : ZIP_ERR_OPEN;
    }
    if (rc == ZIP_OK) {
        if (retried) warn(options_, escape_name(path), "changed while it was read; stored again");
        progress_.entry();
    } else {
        bool left_trace = zip_.offset() != start && !erase_failed_entry(start);
        report_add_failure(path, rc, left_trace, retried, fd);
    }
    std::fclose(source);
}

// Stores the symbolic link `leaf` in `dirfd` as a link entry: its target is
// the data, and S_IFLNK in the mode says what it is, as unzip and bsdtar
// store and restore links. The link itself is opened (O_PATH, O_NOFOLLOW),
// so that the target read is that of the link whose status is stored.
void TreeWriter::add_link(int dirfd, const std::string &leaf, const std::string &path, const std::string &name) {
    if (skip_repeated(path, name)) return;
    struct stat st;
    std::string target;
    int fd = openat(dirfd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // Not a link by now: readlinkat says so (EINVAL, ENOENT).
    bool read = fd >= 0 && fstat(fd, &st) == 0 && read_link(fd, "", &target);
    if (fd >= 0) ::close(fd);
    FILE *source = read ? fmemopen(&target[0], target.size(), "r") : nullptr;
    if (source == nullptr) {
        error(escape_name(path), "cannot read the symbolic link: " + errno_text());
        failed_ = true;
        return;
    }
    uint64_t start = zip_.offset();
    entry_counted_ = 0;
    int32_t rc = store(source, name, st);
    std::fclose(source);
    if (rc == ZIP_OK) {
        progress_.entry();
        return;
    }
    report_add_failure(path, rc, zip_.offset() != start && !erase_failed_entry(start), false, -1);
}

// The file-type bits go with the permission bits: the writer makes a link
// entry of S_IFLNK, and stores any other type as a regular file's.
int32_t TreeWriter::store(FILE *source, const std::string &name, const struct stat &st) {
    entry_size_ = uint64_t(st.st_size);
    entry_written_ = 0;
    int32_t rc = zip_.add_stream(source, name.c_str(), int64_t(st.st_mtime), uint32_t(st.st_mode & (S_IFMT | 07777)));
    if (rc == ZIP_OK && entry_size_ > entry_counted_) progress_.bytes(entry_size_ - entry_counted_);
    entry_size_ = 0;
    return rc;
}

// A second try of an entry counts only what goes beyond the first.
void TreeWriter::count_written(size_t length) {
    entry_written_ += length;
    uint64_t counted = std::min(entry_written_, entry_size_);
    if (counted <= entry_counted_) return;
    progress_.bytes(counted - entry_counted_);
    entry_counted_ = counted;
}

// Cuts the output back to `start`, where the failed entry began, so that no
// trace of it stays. A failure to do so ends the run.
bool TreeWriter::erase_failed_entry(uint64_t start) {
    if (stopped_ || !output_.can_cut_back()) return false;
    if (!output_.cut_back(start)) {
        stopped_ = failed_ = true;
        return false;
    }
    zip_.output_cut_back_to(start);
    return true;
}

// `left_trace`: the entry's local record, or part of it, stays in the
// archive (a pipe cannot be cut back). `fd` is the source's, or -1.
void TreeWriter::report_add_failure(const std::string &path, int32_t rc, bool left_trace, bool retried, int fd) {
    failed_ = true;
    std::string shown = escape_name(path);
    if (rc == ZIP_ERR_WRITE) {
        stopped_ = true;
        error(escape_name(archive_), "cannot write the archive: " + errno_text() + code_suffix(rc));
        return;
    }
    if (stopped_) return;  // the output could not be cut back; said already
    if (rc == ZIP_ERR_NOMEM) stopped_ = true;
    std::string why;
    if (rc == ZIP_ERR_CRC) {
        why = retried ? "changed while it was read, and again when stored a second time" : "changed while it was read";
        why += code_suffix(rc);
    } else if (rc == ZIP_ERR_OPEN) {
        char byte;
        why = "cannot read: " + (fd >= 0 && pread(fd, &byte, 1, 0) < 0 ? errno_text() : "read failed") + code_suffix(rc);
    } else {
        why = result_words(rc);
    }
    if (!left_trace) {
        error(shown, why + "; left out");
        return;
    }
    error(shown, why + "; left out of the archive's directory, but its data stays in the stream: "
                       "readers that stream the archive will stop at that entry");
}

// The leading parts that the operands' entry names lost, for one note that
// names those and no others.
struct StrippedPrefixes {
    bool root = false;    // "/"
    bool dot = false;     // "./"
    bool parent = false;  // "../"
};

void note_stripped(const Options &options, const StrippedPrefixes &stripped) {
    std::vector<std::string> names;
    if (stripped.root) names.push_back("\"/\"");
    if (stripped.dot) names.push_back("\"./\"");
    if (stripped.parent) names.push_back("\"../\"");
    if (names.empty()) return;
    std::string list = names[0];
    for (size_t i = 1; i < names.size(); ++i) list += (i + 1 == names.size() ? " and " : ", ") + names[i];
    warn(options, "note", "removing leading " + list + " from entry names");
}

// Checks every operand before anything is written: a path that is missing
// or cannot be read is an error, and then the old archive stays as it is.
// Returns false after reporting such errors.
bool check_operands(const Options &options, const std::vector<std::string> &paths, std::vector<Operand> *out,
                    uint64_t *total, bool want_total) {
    bool ok = true;
    StrippedPrefixes stripped;
    std::set<DirId> above;
    for (const std::string &path : paths) {
        Operand operand{path, "", false};
        PathParts parts = split_path(path);
        std::string shown = escape_name(path);
        if (parts.inner_dotdot) {
            error(shown, "refused: a path with a \"..\" component after a name cannot name an entry");
            operand.refused = true;
            out->push_back(operand);
            continue;
        }
        stripped.root |= parts.absolute;
        stripped.dot |= parts.leading_dot;
        stripped.parent |= parts.leading_dotdots != 0;
        operand.name = join_path(parts.components, parts.components.size());
        struct stat st;
        int rc = options.follow_links ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
        if (rc != 0) {
            error(shown, errno_text());
            ok = false;
            continue;
        }
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            int fd = open(path.c_str(), open_flags(options.follow_links));
            if (fd < 0) {
                error(shown, "cannot open: " + errno_text());
                ok = false;
                continue;
            }
            if (S_ISREG(st.st_mode)) *total += uint64_t(st.st_size);
            if (S_ISDIR(st.st_mode) && want_total) *total += tree_size(fd, options, &above);
            else ::close(fd);
        }
        if (S_ISLNK(st.st_mode) && !options.skip_links) *total += uint64_t(st.st_size);
        out->push_back(operand);
    }
    note_stripped(options, stripped);
    return ok;
}

// The cipher for --encrypt: AES-256 unless the traditional one is asked
// for, which is said to be weak. Returns false, having said why, when this
// build of the library writes no AES. A writer that is given no entry never
// touches its stream, so one on none answers the question before anything
// is asked or opened.
bool choose_encryption(const Options &options, int32_t *method) {
    if (options.zipcrypto) {
        warn(options, "--encryption=zipcrypto",
             "the traditional cipher can be broken by anyone who knows a few bytes of a file");
        *method = VARKEL_ENCRYPTION_TRADITIONAL;
        return true;
    }
    *method = VARKEL_ENCRYPTION_AES256;
    varkel::VarkelZip probe(nullptr);
    if (probe.set_encryption(*method) == ZIP_OK) return true;
    error("--encrypt", "this build of libvarkel cannot write AES-256; give --encryption=zipcrypto for the "
                       "traditional cipher, which is weak");
    return false;
}

// The password for --encrypt: an empty one would protect nothing.
bool encryption_password(const Options &options, Secret *password) {
    if (!load_password(options, true, password)) return false;
    if (password->c_str()[0] != 0) return true;
    error(options.password_file != nullptr ? escape_name(options.password_file) : "password",
          "the password is empty; an archive encrypted with it would not be protected");
    return false;
}

}  // namespace

int run_create(const Options &options, const std::string &archive, const std::vector<std::string> &paths) {
    cleanup::ignore_file_size_signal();
    Progress progress(options);
    std::vector<Operand> operands;
    uint64_t total = 0;
    if (!check_operands(options, paths, &operands, &total, progress.enabled())) return kExitFailure;
    int32_t method = VARKEL_ENCRYPTION_NONE;
    if (options.password_wanted && !choose_encryption(options, &method)) return kExitFailure;
    Secret password;
    if (options.password_wanted && !encryption_password(options, &password)) return kExitFailure;
    ArchiveOutput output;
    if (!output.open(archive, options.force)) return kExitFailure;
    ArchiveWriter zip(output.stream());
    zip.set_store_modes(true);
    zip.set_utf8_names(true);
    zip.set_exact_times(true);
    if (options.password_wanted) {
        int32_t rc = zip.set_encryption(method);
        if (rc == ZIP_OK) rc = zip.set_password(password.c_str());
        if (method == VARKEL_ENCRYPTION_AES256) zip.set_key_threads(key_threads());
        if (rc != ZIP_OK) {
            error("create", result_words(rc));
            return kExitFailure;
        }
    }
    progress.set_total(total);
    TreeWriter writer(options, archive, zip, output, progress);
    for (const Operand &operand : operands) writer.add_operand(operand);
    if (writer.stopped()) return kExitFailure;
    int32_t rc = zip.close();
    if (rc != ZIP_OK) {
        error(escape_name(archive), "cannot write the archive: " + errno_text() + code_suffix(rc));
        return kExitFailure;
    }
    progress.finish();
    writer.report_skipped_links();
    if (!output.commit()) return kExitFailure;
    return writer.failed() ? kExitFailure : kExitOk;
}

}  // namespace cli
