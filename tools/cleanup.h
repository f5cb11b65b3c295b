// What a run would leave behind if it ended early: temporary files, and the
// directories made for them. Each is held as a directory descriptor and a
// name in it, so that removing it never depends on the length of a path.
// A fatal signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE) removes them all,
// newest first, restores a terminal whose echo was turned off, and is then
// raised again, so the process still ends as the signal says.
//
// Every change to the list holds such a signal off until it is complete; no
// system call is needed for that. The list belongs to the one thread of the
// tool.
#ifndef VARKEL_TOOL_CLEANUP_H
#define VARKEL_TOOL_CLEANUP_H

#include <sys/types.h>
#include <termios.h>

#include <string>

namespace cli {
namespace cleanup {

// Notes `name` in the directory open on `dir_fd` (AT_FDCWD: relative to the
// working directory, or an absolute path) for removal, as a directory when
// `directory`. The descriptor must stay open while the name is noted.
// Returns a ticket for release() and remove().
int track(int dir_fd, const std::string &name, bool directory = false);
// Forgets the name without removing it: it has become final, or is gone.
void release(int ticket);
// Removes the name now and forgets it.
void remove(int ticket);
// Removes every name noted, newest first, and forgets them.
void remove_all();
// Forgets every name noted, removing none.
void release_all();

// Creates a new, empty file for writing, with a name of its own that begins
// with `prefix`, in the directory open on `dir_fd`, and notes it in the same
// step. Returns its descriptor, with its name and ticket, or -1 with errno set.
int create_temporary(int dir_fd, const std::string &prefix, mode_t mode, std::string *name, int *ticket);

// A list kept in a form of its own (extract's files waiting below its
// target directory, too many to hold a descriptor each): a fatal signal
// calls `remove`, which must be async-signal-safe, before it removes the
// names noted here. Changes to that list are made inside a Hold, as changes
// to this one are. Null forgets it.
void remove_also_on_signal(void (*remove)());
// Holds a fatal signal off while it lives; nests.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
};

// While `settings` is not null, a fatal signal first puts them back on the
// terminal `fd` (echo turned back on, say).
void restore_terminal_on_signal(int fd, const struct termios *settings);

// A write beyond the file size limit then fails with EFBIG, which the
// caller reports and cleans up after, instead of SIGXFSZ ending the process
// and leaving its temporary files.
void ignore_file_size_signal();

}  // namespace cleanup
}  // namespace cli

#endif
