/*
 * Preloaded into varkel create by the command tests, to do to it what a
 * hostile or busy system could, at the worst moment:
 *
 *   SHIM_CHANGE=PATH SHIM_CHANGES=N  when a stream or descriptor of the
 *       file PATH is sought back to its start (between the writer's two
 *       passes), PATH's first byte is changed, at most N times in all;
 *       with SHIM_RAISE=SIGNAL, that signal is raised there instead;
 *   SHIM_SWAP=NAME SHIM_SECRET=PATH  the first time a file named NAME is
 *       opened, it is first replaced by a symbolic link to PATH, or only
 *       removed when SHIM_SECRET is not set;
 *   SHIM_LOG=FILE  every fsync and rename(at) is noted in FILE, in order;
 *   SHIM_SLOW=MICROSECONDS  every writev (the archive's writes) waits that
 *       long first, so that a file takes a while to store.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int changes_done;

/* Whether `fd` is the file SHIM_CHANGE names. */
static int is_changed_file(int fd) {
    const char *path = getenv("SHIM_CHANGE");
    struct stat a, b;
    return path != NULL && fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

static void change_file(void) {
    const char *limit = getenv("SHIM_CHANGES");
    if (changes_done >= (limit != NULL ? atoi(limit) : 1)) return;
    int fd = REAL(open)(getenv("SHIM_CHANGE"), O_RDWR);
    if (fd < 0) return;
    char byte;
    if (pread(fd, &byte, 1, 0) != 1) abort();
    ++byte;
    ++changes_done;
    if (pwrite(fd, &byte, 1, 0) != 1) abort();
    close(fd);
}

/* Called before every seek of a stream or descriptor. */
static void before_seek(int fd, off_t offset, int whence) {
    if (whence != SEEK_SET || offset != 0 || !is_changed_file(fd)) return;
    if (getenv("SHIM_RAISE") != NULL) raise(atoi(getenv("SHIM_RAISE")));
    else change_file();
}

off_t lseek(int fd, off_t offset, int whence) {
    before_seek(fd, offset, whence);
    return REAL(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
    before_seek(fd, offset, whence);
    return REAL(lseek64)(fd, offset, whence);
}

int fseek(FILE *stream, long offset, int whence) {
    before_seek(fileno(stream), offset, whence);
    return REAL(fseek)(stream, offset, whence);
}

int fseeko(FILE *stream, off_t offset, int whence) {
    before_seek(fileno(stream), offset, whence);
    return REAL(fseeko)(stream, offset, whence);
}

int fseeko64(FILE *stream, off64_t offset, int whence) {
    before_seek(fileno(stream), offset, whence);
    return REAL(fseeko64)(stream, offset, whence);
}

void rewind(FILE *stream) {
    before_seek(fileno(stream), 0, SEEK_SET);
    REAL(rewind)(stream);
}

static int swapped;

static void maybe_swap(int dirfd, const char *path) {
    const char *name = getenv("SHIM_SWAP");
    if (swapped || name == NULL) return;
    const char *slash = strrchr(path, '/');
    if (strcmp(slash != NULL ? slash + 1 : path, name) != 0) return;
    swapped = 1;
    if (unlinkat(dirfd, path, 0) != 0) abort();
    if (getenv("SHIM_SECRET") != NULL && symlinkat(getenv("SHIM_SECRET"), dirfd, path) != 0) abort();
}

/* The mode argument, present only when the flags create a file. */
#define MODE_ARGUMENT(flags, mode)                                                          \
    mode_t mode = 0;                                                                        \
    do {                                                                                    \
        va_list args;                                                                       \
        va_start(args, flags);                                                              \
        if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = (mode_t)va_arg(args, int); \
        va_end(args);                                                                       \
    } while (0)

int open(const char *path, int flags, ...) {
    MODE_ARGUMENT(flags, mode);
    maybe_swap(AT_FDCWD, path);
    return REAL(open)(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    MODE_ARGUMENT(flags, mode);
    maybe_swap(AT_FDCWD, path);
    return REAL(open64)(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    MODE_ARGUMENT(flags, mode);
    maybe_swap(dirfd, path);
    return REAL(openat)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    MODE_ARGUMENT(flags, mode);
    maybe_swap(dirfd, path);
    return REAL(openat64)(dirfd, path, flags, mode);
}

FILE *fopen(const char *path, const char *how) {
    maybe_swap(AT_FDCWD, path);
    return REAL(fopen)(path, how);
}

FILE *fopen64(const char *path, const char *how) {
    maybe_swap(AT_FDCWD, path);
    return REAL(fopen64)(path, how);
}

static void note(const char *what) {
    const char *log = getenv("SHIM_LOG");
    if (log == NULL) return;
    int fd = REAL(open)(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    if (write(fd, what, strlen(what)) < 0) abort();
    close(fd);
}

int fsync(int fd) {
    struct stat st;
    note(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "fsync directory\n" : "fsync file\n");
    return REAL(fsync)(fd);
}

int rename(const char *from, const char *to) {
    note("rename\n");
    return REAL(rename)(from, to);
}

ssize_t writev(int fd, const struct iovec *parts, int count) {
    if (getenv("SHIM_SLOW") != NULL) usleep((useconds_t)atoi(getenv("SHIM_SLOW")));
    return REAL(writev)(fd, parts, count);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    note("rename\n");
    return REAL(renameat)(from_dir, from, to_dir, to);
}
