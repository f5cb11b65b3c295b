// Where create writes: standard output, or a temporary file beside the
// archive that takes the archive's name only once it is complete.
#ifndef VARKEL_TOOL_OUTPUT_H
#define VARKEL_TOOL_OUTPUT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace cli {

// The target of the symbolic link `name` in `dir_fd` (or of the link open
// on `dir_fd` with O_PATH, when `name` is ""), as readlink gives it, of any
// length. False with errno set; EINVAL when it is no link.
bool read_link(int dir_fd, const char *name, std::string *target);

class ArchiveOutput {
public:
    ArchiveOutput() = default;
    ~ArchiveOutput();  // removes an uncommitted temporary file
    ArchiveOutput(const ArchiveOutput &) = delete;
    ArchiveOutput &operator=(const ArchiveOutput &) = delete;

    // Opens the output; "-" is standard output. An archive path that is a
    // symbolic link is written through: the file it points to is replaced.
    // An existing file is replaced only when it is empty or begins as a ZIP
    // archive does, unless `force`. Reports failures.
    bool open(const std::string &archive, bool force);
    FILE *stream() const { return fp_; }
    // True for the file being written and for the one it will replace, so
    // that a tree holding them stores neither.
    bool is_output(dev_t device, ino_t inode) const;
    // `counter` is told of every write the archive's stream takes, as it
    // takes it, so that progress can move inside a large entry.
    void count_writes(std::function<void(size_t)> counter) { counter_ = std::move(counter); }
    // Whether the output is a regular file that can be cut back.
    bool can_cut_back() const { return cuttable_; }
    // Discards every byte from `offset` (counted from the archive's first
    // byte) on; writing goes on from there. Reports failures.
    bool cut_back(uint64_t offset);
    // Flushes, syncs and closes; a file output is then renamed over the
    // archive. Reports failures and removes the temporary file.
    bool commit();

private:
    struct Identity {
        bool known = false;
        dev_t device = 0;
        ino_t inode = 0;
        bool matches(dev_t d, ino_t i) const { return known && d == device && i == inode; }
    };

    bool open_temporary(bool force);
    bool locate_target(bool force);
    bool follow_links(struct stat *st, bool *exists);
    bool holds_archive(const struct stat &st) const;
    bool open_stream(int fd);
    void remove_temporary();

    // The stream hands every write to these, unbuffered: small writes are
    // gathered in buffer_, large ones go to the file at once, together with
    // what was gathered, without being copied.
    static ssize_t stream_write(void *self, const char *bytes, size_t length);
    static int stream_seek(void *self, off64_t *offset, int whence);
    static int stream_close(void *self);
    bool write_all(const char *bytes, size_t length);
    bool flush_buffer() { return write_all(nullptr, 0); }
    void start_writeback();

    std::string archive_;  // as given, for messages
    // The file replaced (the archive, or what its link points to) is leaf_
    // in the directory open on dir_fd_, and the temporary file beside it
    // temp_name_ there: no path is used again, whatever its length.
    int dir_fd_ = -1;
    std::string leaf_;
    std::string temp_name_;
    int temp_ticket_ = -1;  // the temporary file's place in the cleanup list
    FILE *fp_ = nullptr;
    int fd_ = -1;
    bool cuttable_ = false;
    off_t base_ = 0;  // where the archive begins in the file
    bool durable_ = false;         // a file that is synced before it is renamed
    uint64_t position_ = 0;        // bytes of the archive written to the file
    uint64_t handed_to_disk_ = 0;  // of those, the ones already sent on to the disk
    Identity written_, replaced_;
    std::unique_ptr<char[]> buffer_;
    size_t buffered_ = 0;
    std::function<void(size_t)> counter_;
};

}  // namespace cli

#endif
