#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "cleanup.h"
#include "cli.h"

namespace cli {

namespace {

// Writes shorter than this are gathered; the records of an entry are many
// small writes, its data a few large ones.
constexpr size_t kBufferSize = size_t(1) << 20;
constexpr size_t kDirectLength = size_t(16) << 10;
// A file output is handed to the disk in steps of this many bytes while it
// is written, so that the sync before the rename waits only for the last.
constexpr uint64_t kWritebackStep = uint64_t(8) << 20;

// Descriptors of directories that are only named through, never read.
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Symbolic links followed to the file an archive path leads to, as the
// system itself follows them.
constexpr int kMostLinks = 40;
// Longest name of one directory entry on the file systems this runs on.
constexpr size_t kLongestName = 255;

// What an existing file may begin with to be replaced: a local header, the
// marker that begins a split archive, an end record (an archive without
// entries, as most tools write it) or a ZIP64 end record (one as this tool
// writes it). Anything else is somebody's data.
constexpr unsigned char kArchiveStarts[][4] = {
    {'P', 'K', 3, 4}, {'P', 'K', 7, 8}, {'P', 'K', 5, 6}, {'P', 'K', 6, 6}};

// Opens the directory that holds `path` (from `start` when relative), one
// component at a time, so that the length of the whole path never matters.
// *leaf gets the last component, "." for a path that ends in a slash.
// Returns the descriptor, or -1 with errno set.
int open_parent(int start, const std::string &path, std::string *leaf) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd = openat(start, path[0] == '/' ? "/" : ".", kDirectoryFlags);
    size_t begin = 0;
    for (;;) {
        while (begin < path.size() && path[begin] == '/') ++begin;
        size_t end = path.find('/', begin);
        if (end == std::string::npos) {
            *leaf = begin < path.size() ? path.substr(begin) : ".";
            return fd;
        }
        if (fd < 0) return -1;
        int next = openat(fd, path.substr(begin, end - begin).c_str(), kDirectoryFlags);
        int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
        begin = end;
    }
}

// ".name.XXXXXXXXXXXX" for "name": hidden, beside the archive, so the
// rename stays on one file system; ".varkel-XXXXXXXXXXXX" where the name is
// too long to take the suffix.
std::string temp_prefix(const std::string &leaf) {
    return leaf.size() + 14 <= kLongestName ? "." + leaf + "." : ".varkel-";
}

mode_t creation_mode() { return 0666 & ~current_umask(); }

// The rename is on disk only once the directory is. Some file systems
// cannot sync a directory; the archive is complete all the same.
void sync_directory(int dir_fd) {
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

}  // namespace

bool read_link(int dir_fd, const char *name, std::string *target) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = readlinkat(dir_fd, name, buffer.data(), buffer.size());
        if (length < 0) return false;
        if (size_t(length) < buffer.size()) {
            target->assign(buffer.data(), size_t(length));
            return true;
        }
        buffer.resize(buffer.size() * 4);
    }
}

ArchiveOutput::~ArchiveOutput() {
    if (fp_ != nullptr) std::fclose(fp_);
    if (fd_ >= 0 && archive_ != "-") ::close(fd_);
    remove_temporary();
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool ArchiveOutput::open(const std::string &archive, bool force) {
    archive_ = archive;
    if (archive != "-") return open_temporary(force);
    if (isatty(STDOUT_FILENO)) {
        error("-", "standard output is a terminal; redirect it to a file or a pipe");
        return false;
    }
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        written_ = {true, st.st_dev, st.st_ino};
        // Appended output cannot be cut back: every write goes to the end.
        base_ = lseek(STDOUT_FILENO, 0, SEEK_CUR);
        cuttable_ = base_ >= 0 && (fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) == 0;
    }
    return open_stream(STDOUT_FILENO);
}

// Follows symbolic links from leaf_ in dir_fd_ to what they lead to, as
// the system would. Returns false, with errno set, when one leads nowhere.
bool ArchiveOutput::follow_links(struct stat *st, bool *exists) {
    bool through_link = false;
    for (int links = 0;; ++links) {
        *exists = fstatat(dir_fd_, leaf_.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!*exists) return errno == ENOENT && !through_link;
        if (!S_ISLNK(st->st_mode)) return true;
        std::string target;
        if (links == kMostLinks) {
            errno = ELOOP;
            return false;
        }
        if (!read_link(dir_fd_, leaf_.c_str(), &target)) return false;
        int next = open_parent(dir_fd_, target, &leaf_);
        int saved = errno;
        ::close(dir_fd_);
        dir_fd_ = next;
        errno = saved;
        if (next < 0) return false;
        through_link = true;
    }
}

// Finds the file that the new archive replaces: the archive path itself, or
// the file a symbolic link there points to, as leaf_ in dir_fd_. Only a
// regular file, or nothing, is replaced.
bool ArchiveOutput::locate_target(bool force) {
    dir_fd_ = open_parent(AT_FDCWD, archive_, &leaf_);
    if (dir_fd_ < 0) {
        error(escape_name(archive_), "cannot open its directory: " + errno_text());
        return false;
    }
    struct stat st;
    bool exists;
    if (!follow_links(&st, &exists)) {
        error(escape_name(archive_), "symbolic link to nothing there (" + errno_text() + "); not written through");
        return false;
    }
    if (!exists) return true;
    if (S_ISDIR(st.st_mode)) {
        error(escape_name(archive_), "is a directory");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error(escape_name(archive_), "not a regular file, so not replaced; give '-' to write to standard output");
        return false;
    }
    if (!force && !holds_archive(st)) return false;
    replaced_ = {true, st.st_dev, st.st_ino};
    return true;
}

// Whether the existing file may be replaced: it is empty, holding nothing
// to lose (as a file just made by mktemp), or it begins as an archive does.
// Reports the refusal.
bool ArchiveOutput::holds_archive(const struct stat &st) const {
    if (st.st_size == 0) return true;
    unsigned char start[4] = {};
    int fd = openat(dir_fd_, leaf_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    ssize_t got = fd >= 0 ? pread(fd, start, sizeof start, 0) : -1;
    int saved = errno;
    if (fd >= 0) ::close(fd);
    if (got < 0) {
        errno = saved;
        error(escape_name(archive_), "cannot read it to see whether it is a ZIP archive (" + errno_text() +
                                         "); not replaced (give --force to replace it)");
        return false;
    }
    for (const auto &signature : kArchiveStarts) {
        if (got == sizeof start && std::memcmp(start, signature, sizeof start) == 0) return true;
    }
    error(escape_name(archive_), "exists and is not a ZIP archive; not replaced (give --force to replace it)");
    return false;
}

bool ArchiveOutput::open_temporary(bool force) {
    if (!locate_target(force)) return false;
    int fd = cleanup::create_temporary(dir_fd_, temp_prefix(leaf_), 0600, &temp_name_, &temp_ticket_);
    if (fd < 0) {
        error(escape_name(archive_), "cannot create a file beside it: " + errno_text());
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0) written_ = {true, st.st_dev, st.st_ino};
    cuttable_ = durable_ = true;
    return open_stream(fd);
}

bool ArchiveOutput::open_stream(int fd) {
    fd_ = fd;
    buffer_.reset(new char[kBufferSize]);
    cookie_io_functions_t io = {nullptr, &ArchiveOutput::stream_write, &ArchiveOutput::stream_seek,
                                &ArchiveOutput::stream_close};
    fp_ = fopencookie(this, "w", io);
    if (fp_ == nullptr) {
        error(escape_name(archive_), errno_text());
        return false;
    }
    // Every write reaches stream_write as it is, without a copy into stdio's
    // buffer.
    setvbuf(fp_, nullptr, _IONBF, 0);
    return true;
}

// Writes what is buffered, then `length` bytes at `bytes`, in as few calls
// as the file takes.
bool ArchiveOutput::write_all(const char *bytes, size_t length) {
    struct iovec parts[2] = {{buffer_.get(), buffered_}, {const_cast<char *>(bytes), length}};
    struct iovec *part = parts;
    int count = 2;
    for (;;) {
        while (count > 0 && part->iov_len == 0) ++part, --count;
        if (count == 0) break;
        ssize_t done = writev(fd_, part, count);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Steps over what was written, which may end inside either part.
        for (size_t left = size_t(done); left != 0; ++part, --count) {
            size_t step = left < part->iov_len ? left : part->iov_len;
            part->iov_base = static_cast<char *>(part->iov_base) + step;
            part->iov_len -= step;
            left -= step;
            if (part->iov_len != 0) break;
        }
    }
    position_ += buffered_ + length;
    buffered_ = 0;
    start_writeback();
    return true;
}

void ArchiveOutput::start_writeback() {
    if (!durable_ || position_ - handed_to_disk_ < kWritebackStep) return;
    sync_file_range(fd_, off_t(handed_to_disk_), off_t(position_ - handed_to_disk_), SYNC_FILE_RANGE_WRITE);
    handed_to_disk_ = position_;
}

// A failure is reported as 0 bytes written, with errno set: stdio takes -1
// from a stream like this one for a count, and overruns its buffer.
ssize_t ArchiveOutput::stream_write(void *self, const char *bytes, size_t length) {
    ArchiveOutput &out = *static_cast<ArchiveOutput *>(self);
    if (length >= kDirectLength) {
        if (!out.write_all(bytes, length)) return 0;
    } else {
        if (out.buffered_ + length > kBufferSize && !out.flush_buffer()) return 0;
        std::memcpy(out.buffer_.get() + out.buffered_, bytes, length);
        out.buffered_ += length;
    }
    if (out.counter_) out.counter_(length);
    return ssize_t(length);
}

// Offsets seen through the stream count from the archive's first byte.
int ArchiveOutput::stream_seek(void *self, off64_t *offset, int whence) {
    ArchiveOutput &out = *static_cast<ArchiveOutput *>(self);
    if (!out.flush_buffer()) return -1;
    off_t target = whence == SEEK_SET ? out.base_ + *offset : *offset;
    off_t at = lseek(out.fd_, target, whence);
    if (at < 0) return -1;
    *offset = at - out.base_;
    return 0;
}

int ArchiveOutput::stream_close(void *) { return 0; }

bool ArchiveOutput::is_output(dev_t device, ino_t inode) const {
    return written_.matches(device, inode) || replaced_.matches(device, inode);
}

bool ArchiveOutput::cut_back(uint64_t offset) {
    bool ok = std::fflush(fp_) == 0 && flush_buffer();
    ok = ok && ftruncate(fd_, base_ + off_t(offset)) == 0;
    ok = ok && fseeko(fp_, off_t(offset), SEEK_SET) == 0;
    position_ = offset;
    if (handed_to_disk_ > offset) handed_to_disk_ = offset;
    if (!ok) error(escape_name(archive_), "cannot cut the archive back: " + errno_text());
    return ok;
}

bool ArchiveOutput::commit() {
    bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_) && flush_buffer();
    std::fclose(fp_);
    fp_ = nullptr;
    if (archive_ == "-") {
        fd_ = -1;
        if (!ok) error("-", "cannot write: " + errno_text());
        return ok;
    }
    ok = ok && fchmod(fd_, creation_mode()) == 0;
    ok = ok && fsync(fd_) == 0;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    if (ok && renameat(dir_fd_, temp_name_.c_str(), dir_fd_, leaf_.c_str()) == 0) {
        cleanup::release(temp_ticket_);
        temp_name_.clear();
        sync_directory(dir_fd_);
        return true;
    }
    error(escape_name(archive_), "cannot write: " + errno_text());
    return false;
}

void ArchiveOutput::remove_temporary() {
    if (temp_name_.empty()) return;
    cleanup::remove(temp_ticket_);
    temp_name_.clear();
}

}  // namespace cli
