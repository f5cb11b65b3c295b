// Reading an archive from a file or standard input through the streaming
// reader, in large reads and constant memory, with the central directory
// checked, and failures told in words.
#ifndef VARKEL_TOOL_READING_H
#define VARKEL_TOOL_READING_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"
#include "varkel.h"

namespace cli {

// The entries the command line chooses: MEMBERs (names or shell patterns;
// none chooses every entry) less the -x patterns. A `*` matches a slash
// too, as in unzip. Notes which MEMBERs chose something.
class Selection {
public:
    explicit Selection(const Options &options);
    bool chosen(const char *name);
    // Names every MEMBER that chose no entry; false when there was one.
    bool report_unmatched() const;

private:
    const std::vector<std::string> &members_;
    const std::vector<std::string> &excludes_;
    std::vector<bool> matched_;
};

// "compressed with deflate (method 8); varkel reads stored entries only",
// and the like for AES, from the entry's method and encryption.
std::string method_words(uint16_t method, int32_t encryption);

// The reader with the bookkeeping every command wants: the current entry's
// name and position, the count of entries, whether it was chosen, whether an
// entry's failure has been reported already (so that the reader's final
// result is not reported twice), and failures in words.
class EntryReader : public varkel::VarkelUnzip {
public:
    EntryReader(const Options &options, Progress &progress);
    uint64_t entries() const { return entries_; }
    bool entry_failed() const { return entry_failed_; }
    const Selection &selection() const { return selection_; }
    // The words for a result that no file_end has reported: what failed,
    // after how many entries, and why, as far as the result and the state of
    // the reading tell it.
    std::string archive_failure(int32_t rc, const uint8_t head[4], uint64_t input_bytes) const;

protected:
    // Called by the subclasses' callbacks; tells whether the entry is chosen.
    bool begin(const char *name);
    // In file_end: notes a failed entry and gives its failure in words.
    std::string end_words(int32_t status);
    // The current entry's name, fit for a terminal.
    std::string shown_name() const { return escape_name(name_); }
    // Writes `prefix`, the shown name and a newline to standard output; a
    // name that needs no escaping goes out as it is, with no string built.
    void put_name_line(const char *prefix) const;
    uint64_t index() const { return entries_ - 1; }  // of the current entry, from 0
    bool encrypted_entry() const;
    bool aes_entry() const;

    const Options &options_;
    Progress &progress_;
    std::string name_;

private:
    std::string after_last_entry() const;
    Selection selection_;
    uint64_t entries_ = 0;
    bool entry_failed_ = false;
    uint64_t begun_offset_ = 0;  // of the local header of the last entry begun
};

enum class ReadResult {
    kNotRead,  // the archive or the password could not be had; reported
    kFailed,   // reported
    kOk,
};

// Feeds the archive ("-": standard input) to the reader, after giving it the
// password when one is wanted, and closes it. Reports input errors and a
// final result that no entry has reported.
ReadResult read_archive(const Options &options, const std::string &archive, EntryReader &reader,
                        Progress &progress);

}  // namespace cli

#endif
