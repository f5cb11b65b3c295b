#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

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

// "dir/.name.XXXXXX" for "dir/name": hidden, beside the archive, so the
// rename stays on one file system.
std::string temp_template(const std::string &archive) {
    size_t slash = archive.rfind('/');
    std::string dir = slash == std::string::npos ? "" : archive.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? archive : archive.substr(slash + 1);
    return dir + "." + base + ".XXXXXX";
}

// Entries are written in many small records; a large buffer turns them into
// few system calls.
void use_large_buffer(FILE *fp) { setvbuf(fp, nullptr, _IOFBF, size_t(1) << 20); }

mode_t creation_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

ArchiveOutput::~ArchiveOutput() {
    if (fp_ != nullptr && fp_ != stdout) std::fclose(fp_);
    remove_temporary();
}

bool ArchiveOutput::open(const std::string &archive) {
    archive_ = archive;
    if (archive != "-") return open_temporary();
    if (isatty(STDOUT_FILENO)) {
        error("-", "standard output is a terminal; redirect it to a file or a pipe");
        return false;
    }
    fp_ = stdout;
    use_large_buffer(fp_);
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        has_identity_ = true;
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    return true;
}

bool ArchiveOutput::open_temporary() {
    struct stat st;
    if (stat(archive_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error(archive_, "is a directory");
        return false;
    }
    std::string name = temp_template(archive_);
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back(0);
    int fd = mkstemp(buffer.data());
    if (fd < 0) {
        error(archive_, "cannot create a file beside it: " + errno_text());
        return false;
    }
    temp_path_ = buffer.data();
    guard_temp_path(temp_path_);
    fp_ = fdopen(fd, "wb");
    if (fp_ == nullptr) {
        error(archive_, errno_text());
        ::close(fd);
        return false;
    }
    use_large_buffer(fp_);
    if (fstat(fd, &st) == 0) {
        has_identity_ = true;
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    return true;
}

bool ArchiveOutput::is_output(dev_t device, ino_t inode) const {
    return has_identity_ && device == device_ && inode == inode_;
}

bool ArchiveOutput::commit() {
    if (fp_ == stdout) {
        fp_ = nullptr;
        if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
        error("-", "cannot write: " + errno_text());
        return false;
    }
    bool ok = fchmod(fileno(fp_), creation_mode()) == 0;
    ok = std::fflush(fp_) == 0 && ok;
    ok = std::fclose(fp_) == 0 && ok;
    fp_ = nullptr;
    if (ok && std::rename(temp_path_.c_str(), archive_.c_str()) == 0) {
        temp_path_.clear();
        release_temp_path();
        return true;
    }
    error(archive_, "cannot write: " + errno_text());
    return false;
}

void ArchiveOutput::remove_temporary() {
    if (temp_path_.empty()) return;
    unlink(temp_path_.c_str());
    temp_path_.clear();
    release_temp_path();
}

}  // namespace cli
