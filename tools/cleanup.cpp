#include "cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <vector>

namespace cli {
namespace cleanup {

namespace {

struct Tracked {
    int dir_fd;
    std::string name;
    bool directory;
    bool live;  // false once released or removed
};

// Tickets are indices. A released name stays as a dead slot until no name
// is live, so that releasing is constant time however many files wait. The
// list is never freed: a signal may come while the program exits.
std::vector<Tracked> *g_tracked = nullptr;
size_t g_live = 0;

void (*g_remove_also)() = nullptr;

int g_terminal_fd = -1;
const struct termios *g_terminal_settings = nullptr;

// While the list changes, a signal only notes itself; the change, once
// complete, acts on it.
volatile sig_atomic_t g_changing = 0;
volatile sig_atomic_t g_deferred = 0;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Newest first: a directory is noted before the files made in it.
void remove_tracked() {
    if (g_tracked == nullptr) return;
    for (size_t i = g_tracked->size(); i-- > 0;) {
        const Tracked &t = (*g_tracked)[i];
        if (t.live) unlinkat(t.dir_fd, t.name.c_str(), t.directory ? AT_REMOVEDIR : 0);
    }
}

void on_signal(int signal_number) {
    if (g_changing) {
        g_deferred = signal_number;
        return;
    }
    if (g_terminal_settings != nullptr) tcsetattr(g_terminal_fd, TCSANOW, g_terminal_settings);
    if (g_remove_also != nullptr) g_remove_also();
    remove_tracked();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Once per process. A signal that was ignored when the program started
// (nohup, say) stays ignored.
void install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int s : kFatalSignals) {
        struct sigaction old;
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = on_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

// Holds signals off for the span of one change of the list.
using Change = Hold;

// Drops every slot once none is live; called inside a Change.
void shrink_if_empty() {
    if (g_live != 0) return;
    g_tracked->clear();
}

int add(int dir_fd, const std::string &name, bool directory) {
    if (g_tracked == nullptr) g_tracked = new std::vector<Tracked>;
    g_tracked->push_back({dir_fd, name, directory, true});
    ++g_live;
    return int(g_tracked->size() - 1);
}

// The live slot of `ticket`, or null.
Tracked *find(int ticket) {
    if (g_tracked == nullptr || ticket < 0 || size_t(ticket) >= g_tracked->size()) return nullptr;
    Tracked &t = (*g_tracked)[size_t(ticket)];
    return t.live ? &t : nullptr;
}

}  // namespace

Hold::Hold() {
    g_changing = g_changing + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

Hold::~Hold() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_changing = g_changing - 1;
    if (g_changing == 0 && g_deferred != 0) on_signal(g_deferred);
}

void remove_also_on_signal(void (*remove)()) {
    install_handlers();
    Change change;
    g_remove_also = remove;
}

int track(int dir_fd, const std::string &name, bool directory) {
    install_handlers();
    Change change;
    return add(dir_fd, name, directory);
}

void release(int ticket) {
    Change change;
    Tracked *t = find(ticket);
    if (t == nullptr) return;
    t->live = false;
    --g_live;
    shrink_if_empty();
}

void remove(int ticket) {
    Change change;
    Tracked *t = find(ticket);
    if (t == nullptr) return;
    unlinkat(t->dir_fd, t->name.c_str(), t->directory ? AT_REMOVEDIR : 0);
    t->live = false;
    --g_live;
    shrink_if_empty();
}

void remove_all() {
    Change change;
    remove_tracked();
    if (g_tracked != nullptr) g_tracked->clear();
    g_live = 0;
}

void release_all() {
    Change change;
    if (g_tracked != nullptr) g_tracked->clear();
    g_live = 0;
}

int create_temporary(int dir_fd, const std::string &prefix, mode_t mode, std::string *name, int *ticket) {
    static std::mt19937_64 random(std::random_device{}());
    install_handlers();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(random() >> 16));
        std::string candidate = prefix + suffix;
        // Created and noted in one change, so that no signal falls between.
        Change change;
        int fd = openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        *ticket = add(dir_fd, candidate, false);
        *name = candidate;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

void restore_terminal_on_signal(int fd, const struct termios *settings) {
    install_handlers();
    Change change;
    g_terminal_fd = fd;
    g_terminal_settings = settings;
}

void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace cleanup
}  // namespace cli
