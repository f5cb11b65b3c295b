// Where create writes: standard output, or a temporary file beside the
// archive that takes the archive's name only once it is complete.
#ifndef VARKEL_TOOL_OUTPUT_H
#define VARKEL_TOOL_OUTPUT_H

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace cli {

class ArchiveOutput {
public:
    ArchiveOutput() = default;
    ~ArchiveOutput();  // removes an uncommitted temporary file
    ArchiveOutput(const ArchiveOutput &) = delete;
    ArchiveOutput &operator=(const ArchiveOutput &) = delete;

    // Opens the output; "-" is standard output. Reports failures.
    bool open(const std::string &archive);
    FILE *stream() const { return fp_; }
    // True for the file being written (so a tree that holds it skips it).
    bool is_output(dev_t device, ino_t inode) const;
    // Flushes and closes; a file output is then renamed over the archive.
    // Reports failures and removes the temporary file.
    bool commit();

private:
    bool open_temporary();
    void remove_temporary();
    std::string archive_;
    std::string temp_path_;
    FILE *fp_ = nullptr;
    bool has_identity_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace cli

#endif
