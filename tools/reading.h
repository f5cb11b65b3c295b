// Reading an archive from a file or standard input through the streaming
// reader, 64 KiB at a time, so any size works in constant memory.
#ifndef VARKEL_TOOL_READING_H
#define VARKEL_TOOL_READING_H

#include <cstdint>
#include <string>

#include "cli.h"
#include "varkel.h"

namespace cli {

// The reader with the bookkeeping every command wants: the current entry's
// name, the count of entries, and the first entry failure already reported
// (so the final result is not reported twice).
class EntryReader : public varkel::VarkelUnzip {
public:
    EntryReader(const Options &options, Progress &progress) : options_(options), progress_(progress) {}
    uint64_t entries() const { return entries_; }
    int32_t reported() const { return reported_; }

protected:
    // Called by the subclasses' callbacks.
    void begin(const char *name) {
        name_ = name;
        ++entries_;
        progress_.entry();
    }
    void note_reported(int32_t status) {
        if (reported_ == ZIP_OK) reported_ = status;
    }

    const Options &options_;
    Progress &progress_;
    std::string name_;

private:
    uint64_t entries_ = 0;
    int32_t reported_ = ZIP_OK;
};

// Feeds the archive ("-": standard input) to the reader, after giving it the
// password when one is wanted, and closes it. Reports input errors and a
// final result that no entry has reported; returns true on full success.
bool read_archive(const Options &options, const std::string &archive, EntryReader &reader,
                  Progress &progress);

}  // namespace cli

#endif
