// varkel create: stored archives of files and directory trees.
//
// Entries are named by the paths as given, made relative, and a directory's
// entries follow it in byte order of their names. Without a password the
// archive is built through the flat interface, whose directory nodes give the
// entries beneath them their prefix; the flat interface has no password, so
// an encrypted archive is written by the same writer class driven directly,
// with the names joined here.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "output.h"
#include "paths.h"
#include "varkel.h"

namespace cli {

namespace {

// A directory already in the archive: its node in the flat interface (when
// that is used) and its entry name, ending in "/".
struct DirEntry {
    zip_store_stream_dir *node = nullptr;
    std::string name;
};

std::string joined(const DirEntry *parent, const std::string &name) {
    return parent != nullptr ? parent->name + name : name;
}

// The two ways of writing entries; names are relative to `parent`.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    virtual int32_t add_dir(const DirEntry *parent, const std::string &name, const std::string &path,
                            DirEntry *out) = 0;
    virtual int32_t add_file(const DirEntry *parent, const std::string &name, const std::string &path) = 0;
    // Writes the central directory and lets the writer go.
    virtual int32_t end() = 0;
};

class FlatSink : public EntrySink {
public:
    explicit FlatSink(zip_store_stream *handle) : handle_(handle) {}
    ~FlatSink() override {
        if (handle_ != nullptr) zip_store_stream_end(handle_);
    }
    int32_t add_dir(const DirEntry *parent, const std::string &name, const std::string &path,
                    DirEntry *out) override {
        int32_t rc = zip_store_stream_add_dir(handle_, &out->node, parent != nullptr ? parent->node : nullptr,
                                              name.c_str(), path.c_str());
        out->name = joined(parent, name) + "/";
        return rc;
    }
    int32_t add_file(const DirEntry *parent, const std::string &name, const std::string &path) override {
        return zip_store_stream_add_file(handle_, parent != nullptr ? parent->node : nullptr, name.c_str(),
                                         path.c_str());
    }
    int32_t end() override {
        int32_t rc = zip_store_stream_end(handle_);
        handle_ = nullptr;
        return rc;
    }

private:
    zip_store_stream *handle_;
};

class EncryptingSink : public EntrySink {
public:
    explicit EncryptingSink(FILE *fp) : zip_(fp) {}
    int32_t set_password(const char *password) { return zip_.set_password(password); }
    int32_t add_dir(const DirEntry *parent, const std::string &name, const std::string &path,
                    DirEntry *out) override {
        out->name = joined(parent, name) + "/";
        return zip_.add_dir(path.c_str(), out->name.c_str());
    }
    int32_t add_file(const DirEntry *parent, const std::string &name, const std::string &path) override {
        return zip_.add_file(path.c_str(), joined(parent, name).c_str());
    }
    int32_t end() override { return zip_.close(); }

private:
    varkel::VarkelZip zip_;
};

// The names in a directory, sorted bytewise, or false with errno set.
bool sorted_children(const std::string &path, std::vector<std::string> *names) {
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    errno = 0;
    while (struct dirent *d = readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    int read_errno = errno;
    closedir(dir);
    errno = read_errno;
    std::sort(names->begin(), names->end());
    return read_errno == 0;
}

// The writer says only that a file could not be opened or read; trying
// again here finds the reason.
std::string why_unreadable(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_text();
    char byte;
    ssize_t got = read(fd, &byte, 1);
    std::string why = got < 0 ? errno_text() : "read failed";
    ::close(fd);
    return why;
}

// One run of create: walks the given paths into the sink.
class TreeWriter {
public:
    TreeWriter(const Options &options, const std::string &archive, EntrySink &sink,
               const ArchiveOutput &output, Progress &progress)
        : options_(options), archive_(archive), sink_(sink), output_(output), progress_(progress) {}

    void add_argument(const std::string &path);
    bool stopped() const { return stopped_; }
    bool failed() const { return failed_; }

private:
    void add_path(const DirEntry *parent, const std::string &name, const std::string &path);
    void add_directory(const DirEntry *parent, const std::string &name, const std::string &path);
    void add_children(const DirEntry *parent, const std::string &path);
    void add_regular(const DirEntry *parent, const std::string &name, const std::string &path,
                     uint64_t size);
    bool skip_special(const std::string &path, const struct stat &st);
    bool skip_repeated(const std::string &path, const std::string &entry_name);
    void report_add_failure(const std::string &path, int32_t rc);

    const Options &options_;
    const std::string &archive_;
    EntrySink &sink_;
    const ArchiveOutput &output_;
    Progress &progress_;
    std::set<std::string> names_;  // entry names so far, to store none twice
    bool noted_leading_ = false;
    bool failed_ = false;   // something was left out
    bool stopped_ = false;  // the archive cannot be written any more
};

void TreeWriter::add_argument(const std::string &path) {
    PathParts entry = split_path(path);
    if (entry.has_dotdot) {
        error(path, "refused: a path with a \"..\" component cannot name an entry");
        failed_ = true;
        return;
    }
    if ((entry.absolute || entry.leading_dot) && !noted_leading_) {
        warn(options_, "note", "removing leading \"/\" and \"./\" from entry names");
        noted_leading_ = true;
    }
    if (!entry.components.empty()) {
        add_path(nullptr, join_path(entry.components, entry.components.size()), path);
        return;
    }
    // "." or "/": the directory's contents go to the top of the archive.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) add_children(nullptr, path);
    else add_path(nullptr, path, path);
}

void TreeWriter::add_path(const DirEntry *parent, const std::string &name, const std::string &path) {
    if (stopped_) return;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        error(path, errno_text());
        failed_ = true;
        return;
    }
    if (skip_special(path, st)) return;
    if (S_ISDIR(st.st_mode)) add_directory(parent, name, path);
    else add_regular(parent, name, path, uint64_t(st.st_size));
}

// Links, devices, pipes and sockets are not stored, nor the archive itself.
bool TreeWriter::skip_special(const std::string &path, const struct stat &st) {
    if (S_ISLNK(st.st_mode)) {
        warn(options_, path, "skipped: symbolic link (links are not stored or followed)");
        return true;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        warn(options_, path, "skipped: not a regular file or directory");
        return true;
    }
    if (output_.is_output(st.st_dev, st.st_ino)) {
        warn(options_, path, "skipped: this is the archive being written");
        return true;
    }
    return false;
}

// The same entry twice (a path given twice, or inside another one given)
// would make an archive that extracts ambiguously.
bool TreeWriter::skip_repeated(const std::string &path, const std::string &entry_name) {
    if (names_.insert(entry_name).second) return false;
    warn(options_, path, "skipped: the entry \"" + entry_name + "\" is already in the archive");
    return true;
}

void TreeWriter::add_directory(const DirEntry *parent, const std::string &name, const std::string &path) {
    if (skip_repeated(path, joined(parent, name) + "/")) return;
    DirEntry dir;
    int32_t rc = sink_.add_dir(parent, name, path, &dir);
    if (rc != ZIP_OK) {
        report_add_failure(path, rc);
        return;
    }
    progress_.entry();
    add_children(&dir, path);
}

void TreeWriter::add_children(const DirEntry *parent, const std::string &path) {
    std::vector<std::string> children;
    if (!sorted_children(path, &children)) {
        error(path, "cannot list the directory: " + errno_text());
        failed_ = true;
    }
    std::string base = path.empty() || path.back() == '/' ? path : path + "/";
    for (const std::string &child : children) add_path(parent, child, base + child);
}

void TreeWriter::add_regular(const DirEntry *parent, const std::string &name, const std::string &path,
                             uint64_t size) {
    if (skip_repeated(path, joined(parent, name))) return;
    int32_t rc = sink_.add_file(parent, name, path);
    if (rc != ZIP_OK) {
        report_add_failure(path, rc);
        return;
    }
    progress_.entry();
    progress_.bytes(size);
}

void TreeWriter::report_add_failure(const std::string &path, int32_t rc) {
    failed_ = true;
    if (rc == ZIP_ERR_WRITE) {
        stopped_ = true;
        error(archive_, result_words(rc) + ": " + errno_text());
        return;
    }
    if (rc == ZIP_ERR_OPEN) {
        error(path, "cannot read: " + why_unreadable(path) + "; left out");
        return;
    }
    if (rc == ZIP_ERR_CRC) {
        error(path, "changed while it was read; left out");
        return;
    }
    if (rc == ZIP_ERR_NOMEM) stopped_ = true;
    error(path, result_words(rc) + "; left out");
}

// Makes the sink for this run: the flat interface, or the writer with the
// password when entries are to be encrypted.
std::unique_ptr<EntrySink> make_sink(const Options &options, FILE *fp) {
    if (!options.password_wanted) {
        zip_store_stream *handle = zip_store_stream_start(fp);
        if (handle == nullptr) {
            error("create", result_words(ZIP_ERR_NOMEM));
            return nullptr;
        }
        return std::unique_ptr<EntrySink>(new FlatSink(handle));
    }
    Secret password;
    if (!load_password(options, true, &password)) return nullptr;
    std::unique_ptr<EncryptingSink> sink(new EncryptingSink(fp));
    if (sink->set_password(password.c_str()) != ZIP_OK) {
        error("create", result_words(ZIP_ERR_NOMEM));
        return nullptr;
    }
    return sink;
}

}  // namespace

int run_create(const Options &options, const std::string &archive, const std::vector<std::string> &paths) {
    ArchiveOutput output;
    if (!output.open(archive)) return kExitFailure;
    std::unique_ptr<EntrySink> sink = make_sink(options, output.stream());
    if (sink == nullptr) return kExitFailure;
    Progress progress(options);
    TreeWriter writer(options, archive, *sink, output, progress);
    for (const std::string &path : paths) writer.add_argument(path);
    if (writer.stopped()) return kExitFailure;
    int32_t rc = sink->end();
    if (rc != ZIP_OK) {
        error(archive, result_words(rc));
        return kExitFailure;
    }
    progress.finish();
    if (!output.commit()) return kExitFailure;
    return writer.failed() ? kExitFailure : kExitOk;
}

}  // namespace cli
