#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// The temporary file to remove when a signal ends the program early.
char g_temp_path[4096];

void remove_temp_and_reraise(int signal_number) {
    if (g_temp_path[0] != 0) unlink(g_temp_path);
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void guard_temp_path(const std::string &path) {
    if (path.size() >= sizeof g_temp_path) return;
    std::memcpy(g_temp_path, path.c_str(), path.size() + 1);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(s, remove_temp_and_reraise);
}

void release_temp_path() {
    g_temp_path[0] = 0;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(s, SIG_DFL);
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "dir/.name.XXXXXX" for "dir/name": hidden, beside the archive, so the
// rename stays on one file system.
std::string temp_template(const std::string &archive) {
    size_t slash = archive.rfind('/');
    std::string dir = slash == std::string::npos ? "" : archive.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? archive : archive.substr(slash + 1);
    return dir + "." + base + ".XXXXXX";
}

mode_t creation_mode() { return 0666 & ~current_umask(); }

// The rename is on disk only once the directory is. Some file systems
// cannot sync a directory; the archive is complete all the same.
void sync_directory(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

}  // namespace

ArchiveOutput::~ArchiveOutput() {
    if (fp_ != nullptr) std::fclose(fp_);
    if (fd_ >= 0 && archive_ != "-") ::close(fd_);
    remove_temporary();
}

bool ArchiveOutput::open(const std::string &archive) {
    archive_ = archive;
    if (archive != "-") return open_temporary();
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

// Finds the file that the new archive replaces: the archive path itself, or
// the file a symbolic link there points to. Only a regular file, or nothing,
// is replaced.
bool ArchiveOutput::resolve_target() {
    target_ = archive_;
    struct stat st;
    if (lstat(archive_.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
        char *resolved = realpath(archive_.c_str(), nullptr);
        if (resolved == nullptr) {
            error(escape_name(archive_), "symbolic link to nothing there (" + errno_text() + "); not written through");
            return false;
        }
        target_ = resolved;
        std::free(resolved);
        if (stat(target_.c_str(), &st) != 0) return true;
    }
    if (S_ISDIR(st.st_mode)) {
        error(escape_name(archive_), "is a directory");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error(escape_name(archive_), "not a regular file, so not replaced; give '-' to write to standard output");
        return false;
    }
    replaced_ = {true, st.st_dev, st.st_ino};
    return true;
}

bool ArchiveOutput::open_temporary() {
    if (!resolve_target()) return false;
    std::string name = temp_template(target_);
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back(0);
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        error(escape_name(archive_), "cannot create a file beside it: " + errno_text());
        return false;
    }
    temp_path_ = buffer.data();
    guard_temp_path(temp_path_);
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
    if (length >= kDirectLength) return out.write_all(bytes, length) ? ssize_t(length) : 0;
    if (out.buffered_ + length > kBufferSize && !out.flush_buffer()) return 0;
    std::memcpy(out.buffer_.get() + out.buffered_, bytes, length);
    out.buffered_ += length;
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
    if (ok && std::rename(temp_path_.c_str(), target_.c_str()) == 0) {
        temp_path_.clear();
        release_temp_path();
        sync_directory(directory_of(target_));
        return true;
    }
    error(escape_name(archive_), "cannot write: " + errno_text());
    return false;
}

void ArchiveOutput::remove_temporary() {
    if (temp_path_.empty()) return;
    unlink(temp_path_.c_str());
    temp_path_.clear();
    release_temp_path();
}

}  // namespace cli
