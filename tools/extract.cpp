// varkel extract: entries written below a directory, safely on hostile
// archives.
//
// Every path is resolved from a descriptor of the target directory, one
// component at a time with O_NOFOLLOW, so neither a name nor a symbolic link
// already in the tree can lead outside it. A file's data goes to a new
// temporary file beside its final place (O_EXCL) and is renamed into place
// only when its CRC-32 has checked out, without replacing anything unless
// --overwrite is given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "commands.h"
#include "paths.h"
#include "reading.h"

namespace cli {

namespace {

constexpr size_t kWriteSize = 64 * 1024;

std::string describe_open_failure(int dir_fd, const std::string &component) {
    int open_errno = errno;
    struct stat st;
    if (fstatat(dir_fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return "refused: \"" + component + "\" is a symbolic link";
    if (open_errno == ENOTDIR) return "\"" + component + "\" is not a directory";
    return "\"" + component + "\": " + std::strerror(open_errno);
}

// Opens the directory that the first `count` components name below `root`,
// making the missing ones. Returns the descriptor, or -1 with *why.
int open_directory(int root, const std::vector<std::string> &components, size_t count, std::string *why) {
    int fd = dup(root);
    for (size_t i = 0; fd >= 0 && i < count; ++i) {
        const char *c = components[i].c_str();
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(fd, c, flags);
        if (next < 0 && errno == ENOENT && (mkdirat(fd, c, 0777) == 0 || errno == EEXIST))
            next = openat(fd, c, flags);
        if (next < 0) *why = describe_open_failure(fd, components[i]);
        ::close(fd);
        fd = next;
    }
    return fd;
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

class Extractor : public EntryReader {
public:
    Extractor(const Options &options, Progress &progress, int root)
        : EntryReader(options, progress), root_(root), buffer_(kWriteSize) {}
    ~Extractor() override { discard(); }
    bool failed() const { return failed_; }

    int32_t file_begin(const char *name, uint64_t size) override;
    int32_t file_data(const uint8_t *bytes, uint32_t length) override {
        if (fd_ < 0) return 0;
        for (uint32_t i = 0; i < length; ++i) {
            buffer_[fill_++] = bytes[i];
            if (fill_ == buffer_.size()) flush();
        }
        return 0;
    }
    int32_t file_end(int32_t status) override;

private:
    void refuse(const std::string &why) {
        cli::error(name_, why);
        failed_ = true;
    }
    void make_directory(const PathParts &parts);
    void open_file(const PathParts &parts);
    void flush();
    bool finish_file();
    void discard();

    int root_;
    std::vector<uint8_t> buffer_;
    size_t fill_ = 0;
    int dir_fd_ = -1, fd_ = -1;
    int write_errno_ = 0;
    std::string temp_name_, leaf_;
    bool failed_ = false;
};

int32_t Extractor::file_begin(const char *name, uint64_t) {
    begin(name);
    PathParts parts = split_path(name);
    if (parts.absolute) refuse("refused: absolute name");
    else if (parts.has_dotdot) refuse("refused: name with a \"..\" component");
    else if (parts.trailing_slash) make_directory(parts);
    else if (parts.components.empty()) refuse("refused: empty name");
    else open_file(parts);
    return 0;
}

void Extractor::make_directory(const PathParts &parts) {
    std::string why;
    int fd = open_directory(root_, parts.components, parts.components.size(), &why);
    if (fd < 0) refuse(why);
    else ::close(fd);
}

void Extractor::open_file(const PathParts &parts) {
    std::string why;
    dir_fd_ = open_directory(root_, parts.components, parts.components.size() - 1, &why);
    if (dir_fd_ < 0) {
        refuse(why);
        return;
    }
    leaf_ = parts.components.back();
    struct stat st;
    if (!options_.overwrite && fstatat(dir_fd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        refuse("exists; not overwritten (give --overwrite to replace it)");
        discard();
        return;
    }
    fd_ = create_temporary(dir_fd_, &temp_name_);
    if (fd_ < 0) {
        refuse("cannot create a file: " + errno_text());
        discard();
    }
    fill_ = 0;
    write_errno_ = 0;
}

void Extractor::flush() {
    size_t done = 0;
    while (done < fill_ && write_errno_ == 0) {
        ssize_t wrote = write(fd_, buffer_.data() + done, fill_ - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) write_errno_ = errno;
        else done += size_t(wrote);
    }
    fill_ = 0;
}

int32_t Extractor::file_end(int32_t status) {
    if (fd_ < 0) {
        discard();
    } else if (status != ZIP_OK) {
        refuse(result_words(status) + "; not extracted");
        note_reported(status);
        discard();
    } else if (!finish_file()) {
        discard();
    }
    return 0;
}

// Writes what is buffered, closes the file and renames it into place.
bool Extractor::finish_file() {
    flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && write_errno_ == 0) write_errno_ = errno;
    if (write_errno_ != 0) {
        refuse(std::string("cannot write: ") + std::strerror(write_errno_));
        return false;
    }
    if (!move_into_place(dir_fd_, temp_name_, leaf_, options_.overwrite)) {
        refuse(errno == EEXIST ? "exists; not overwritten (give --overwrite to replace it)"
                               : "cannot put it in place: " + errno_text());
        return false;
    }
    temp_name_.clear();
    ::close(dir_fd_);
    dir_fd_ = -1;
    return true;
}

// Drops the current file: its temporary file and the descriptors.
void Extractor::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (dir_fd_ >= 0 && !temp_name_.empty()) unlinkat(dir_fd_, temp_name_.c_str(), 0);
    temp_name_.clear();
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
}

// The target directory, made when it does not exist yet.
int open_target(const char *directory) {
    if (mkdir(directory, 0777) != 0 && errno != EEXIST) {
        error(directory, "cannot create: " + errno_text());
        return -1;
    }
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error(directory, "cannot open: " + errno_text());
    return fd;
}

}  // namespace

int run_extract(const Options &options, const std::string &archive) {
    int root = open_target(options.directory);
    if (root < 0) return kExitFailure;
    Progress progress(options);
    Extractor extractor(options, progress, root);
    bool ok = read_archive(options, archive, extractor, progress);
    ::close(root);
    return ok && !extractor.failed() ? kExitOk : kExitFailure;
}

}  // namespace cli
