// The threads that AES entries lend work to: key derivation ahead
// (KeysAhead) and the hashing of long runs (MacThread), in zip_aes.h.
//
// KeysAhead: a ring of slots, each holding one upcoming entry's salt and,
// once derived, its keys. The writer's thread draws the salts and takes the
// slots in ring order; the workers derive the salted slots, nearest to the
// writer first. One mutex guards the slots' states; the derivation itself
// runs outside it.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "zip_aes.h"

namespace varkel {
namespace aes {

namespace {

constexpr unsigned kMaxThreads = 16;
constexpr size_t kSlotsPerThread = 2;  // one being derived, one ready

enum class SlotState { Empty, Salted, Deriving, Ready, Failed };

struct Slot {
    SlotState state = SlotState::Empty;
    uint8_t strength = kStrength256;
    Keys keys;
};

}  // namespace

struct KeysAhead::Shared {
    std::mutex mutex;
    std::condition_variable salted;   // a slot to derive, or the end
    std::condition_variable derived;  // a slot derived
    bool ending = false;
    char *password = nullptr;
    unsigned threads = 0;
    pthread_t thread[kMaxThreads];
    size_t slots = 0;
    size_t head = 0;  // the slot the writer takes next
    Slot slot[kMaxThreads * kSlotsPerThread];
    // The owner's thread alone uses these two: no lock.
    MacThread *mac_thread = nullptr;
    bool mac_thread_tried = false;

    // Draws the salt of a slot that the writer will take later.
    void refill(Slot &s) {
        bool drawn = tavix_random_fill(s.keys.salt, salt_length(kStrength256));
        s.state = drawn ? SlotState::Salted : SlotState::Empty;
        if (drawn) salted.notify_one();
    }

    // The salted slot nearest to the writer, or null.
    Slot *next_salted() {
        for (size_t i = 0; i < slots; ++i) {
            Slot &s = slot[(head + i) % slots];
            if (s.state == SlotState::Salted) return &s;
        }
        return nullptr;
    }

    // Derives `s`, which the caller has marked as Deriving, with the lock
    // released meanwhile.
    void derive_unlocked(Slot &s, std::unique_lock<std::mutex> &lock) {
        lock.unlock();
        bool ok = derive(password, s.strength, &s.keys);
        lock.lock();
        s.state = ok ? SlotState::Ready : SlotState::Failed;
        derived.notify_all();
    }

    static void *work(void *argument) {
        Shared &shared = *static_cast<Shared *>(argument);
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (!shared.ending) {
            Slot *s = shared.next_salted();
            if (s == nullptr) {
                shared.salted.wait(lock);
                continue;
            }
            s->state = SlotState::Deriving;
            shared.derive_unlocked(*s, lock);
        }
        return nullptr;
    }
};

KeysAhead *KeysAhead::create(const char *password, unsigned threads, bool reading) {
    if (!available() || threads == 0) return nullptr;
    if (threads > kMaxThreads) threads = kMaxThreads;
    void *block = VK_MALLOC(sizeof(KeysAhead));
    void *shared_block = VK_MALLOC(sizeof(Shared));
    char *copy = VK_STRDUP(password);
    if (block == nullptr || shared_block == nullptr || copy == nullptr) {
        VK_FREE(block);
        VK_FREE(shared_block);
        if (copy != nullptr) crypto_wipe(copy, std::strlen(copy));
        VK_FREE(copy);
        return nullptr;
    }
    KeysAhead *ahead = new (block) KeysAhead;
    Shared &shared = *new (shared_block) Shared;
    ahead->shared_ = &shared;
    shared.password = copy;
    shared.slots = threads * kSlotsPerThread;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!reading)
            for (size_t i = 0; i < shared.slots; ++i) shared.refill(shared.slot[i]);
    }
    while (shared.threads < threads &&
           pthread_create(&shared.thread[shared.threads], nullptr, &Shared::work, &shared) == 0)
        ++shared.threads;
    if (shared.threads == 0) {
        destroy(ahead);
        return nullptr;
    }
    return ahead;
}

void KeysAhead::destroy(KeysAhead *ahead) {
    if (ahead == nullptr) return;
    Shared &shared = *ahead->shared_;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.ending = true;
    }
    shared.salted.notify_all();
    for (unsigned i = 0; i < shared.threads; ++i) pthread_join(shared.thread[i], nullptr);
    MacThread::destroy(shared.mac_thread);
    crypto_wipe(shared.slot, sizeof shared.slot);
    crypto_wipe(shared.password, std::strlen(shared.password));
    VK_FREE(shared.password);
    shared.~Shared();
    VK_FREE(&shared);
    ahead->~KeysAhead();
    VK_FREE(ahead);
}

bool KeysAhead::serves(const char *password) const { return std::strcmp(shared_->password, password) == 0; }

int32_t KeysAhead::take(Keys *out) {
    Shared &shared = *shared_;
    std::unique_lock<std::mutex> lock(shared.mutex);
    Slot &s = shared.slot[shared.head];
    if (s.state == SlotState::Salted) {  // no worker has come to it: derive it here
        s.state = SlotState::Deriving;
        shared.derive_unlocked(s, lock);
    }
    shared.derived.wait(lock, [&s] { return s.state != SlotState::Deriving; });
    int32_t rc = s.state == SlotState::Ready ? ZIP_OK : ZIP_ERR_FAILED;
    if (rc == ZIP_OK) *out = s.keys;
    crypto_wipe(&s.keys, sizeof s.keys);
    shared.refill(s);
    shared.head = (shared.head + 1) % shared.slots;
    return rc;
}

// A reader's slots: any free one takes a salt; a salt is found by its bytes.
void KeysAhead::submit(uint8_t strength, const uint8_t *salt) {
    Shared &shared = *shared_;
    std::lock_guard<std::mutex> lock(shared.mutex);
    Slot *free = nullptr;
    for (size_t i = 0; i < shared.slots; ++i) {
        Slot &s = shared.slot[i];
        if (s.state == SlotState::Empty) {
            if (free == nullptr) free = &s;
        } else if (s.strength == strength && std::memcmp(s.keys.salt, salt, salt_length(strength)) == 0) {
            return;
        }
    }
    if (free == nullptr) return;
    free->strength = strength;
    std::memcpy(free->keys.salt, salt, salt_length(strength));
    free->state = SlotState::Salted;
    shared.salted.notify_one();
}

bool KeysAhead::take_matching(uint8_t strength, const uint8_t *salt, Keys *out) {
    Shared &shared = *shared_;
    std::unique_lock<std::mutex> lock(shared.mutex);
    for (size_t i = 0; i < shared.slots; ++i) {
        Slot &s = shared.slot[i];
        if (s.state == SlotState::Empty || s.strength != strength ||
            std::memcmp(s.keys.salt, salt, salt_length(strength)) != 0)
            continue;
        if (s.state == SlotState::Salted) {
            s.state = SlotState::Deriving;
            shared.derive_unlocked(s, lock);
        }
        shared.derived.wait(lock, [&s] { return s.state != SlotState::Deriving; });
        bool ready = s.state == SlotState::Ready;
        if (ready) *out = s.keys;
        crypto_wipe(&s.keys, sizeof s.keys);
        s.state = SlotState::Empty;
        return ready;
    }
    return false;
}

// The processors this thread may run on.
static int usable_processors() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return CPU_COUNT(&cpus);
    return int(sysconf(_SC_NPROCESSORS_ONLN));
}

// On one processor the two threads would only take turns, each spinning
// away the other's time (reading took 8 times as long).
MacThread *KeysAhead::mac_thread() {
    Shared &shared = *shared_;
    if (!shared.mac_thread_tried) {
        shared.mac_thread_tried = true;
        if (usable_processors() > 1) shared.mac_thread = MacThread::create();
    }
    return shared.mac_thread;
}

// ---- MacThread ----

namespace {

// Bytes hashed between two publications of the position: the decrypting
// thread lags this far behind at the end of a run, and each update costs
// about as much as hashing a few hundred bytes (2, 8 and 16 KiB were no
// faster).
constexpr size_t kHashBlock = 4 * 1024;
// How long each side spins before it sleeps: the thread waiting for the next
// run longer than the reader's work between two runs takes, the caller
// waiting for a block many times what hashing one takes, so that either
// sleeps only when the other is held up.
constexpr std::chrono::microseconds kIdleSpin{200};
constexpr std::chrono::microseconds kBlockSpin{50};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
    __asm__ __volatile__("yield");
#endif
}

// Spins until done() or the time is up; whether done().
template <class Done>
bool spin_until(Done done, std::chrono::microseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return done();
    }
}

}  // namespace

MacThread *MacThread::create() {
    void *block = VK_MALLOC(sizeof(MacThread));
    if (block == nullptr) return nullptr;
    MacThread *thread = new (block) MacThread;
    if (pthread_create(&thread->thread_, nullptr, &MacThread::work, thread) != 0) {
        thread->~MacThread();
        VK_FREE(block);
        return nullptr;
    }
    return thread;
}

void MacThread::destroy(MacThread *thread) {
    if (thread == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(thread->mutex_);
        thread->ending_.store(true, std::memory_order_release);
    }
    thread->posted_.notify_one();
    pthread_join(thread->thread_, nullptr);
    thread->~MacThread();
    VK_FREE(thread);
}

// No side misses a wake-up. begin() stores under the mutex, under which the
// thread tests for a run before it sleeps, and always notifies (once a run).
// publish(), many times a run, takes the mutex only when the caller sleeps:
// it stores the position before it looks at sleeping_, and the caller sets
// sleeping_ before it looks at the position a last time, both in one
// sequentially consistent order, so at least one of them sees the other.
void MacThread::begin(crypto_hmac_sha1 *mac, const uint8_t *bytes, size_t length) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mac_ = mac;
        bytes_ = bytes;
        length_ = length;
        hashed_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        runs_posted_.store(runs_posted_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    posted_.notify_one();
}

size_t MacThread::hashed_beyond(size_t position) {
    auto beyond = [this, position] { return hashed_.load() > position; };
    if (!spin_until(beyond, kBlockSpin)) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.store(true);
        progressed_.wait(lock, beyond);
        sleeping_.store(false);
    }
    return hashed_.load(std::memory_order_acquire);
}

void MacThread::publish(size_t hashed) {
    hashed_.store(hashed);
    if (!sleeping_.load()) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    progressed_.notify_one();
}

void *MacThread::work(void *argument) {
    MacThread &thread = *static_cast<MacThread *>(argument);
    while (thread.wait_for_run()) thread.hash_run();
    return nullptr;
}

bool MacThread::wait_for_run() {
    auto posted = [this] {
        return ending_.load(std::memory_order_acquire) ||
               runs_posted_.load(std::memory_order_acquire) != runs_taken_;
    };
    if (!spin_until(posted, kIdleSpin)) {
        std::unique_lock<std::mutex> lock(mutex_);
        posted_.wait(lock, posted);
    }
    if (ending_.load(std::memory_order_acquire)) return false;
    ++runs_taken_;
    return true;
}

// The run is read once: after the last publication the caller may post the
// next. After a failed update the rest is not hashed: the run fails whole.
void MacThread::hash_run() {
    crypto_hmac_sha1 *const mac = mac_;
    const uint8_t *const bytes = bytes_;
    const size_t length = length_;
    for (size_t done = 0; done < length;) {
        size_t block = length - done < kHashBlock ? length - done : kHashBlock;
        if (!crypto_hmac_sha1_update(mac, bytes + done, block)) {
            failed_.store(true, std::memory_order_relaxed);
            block = length - done;
        }
        done += block;
        publish(done);
    }
}

}  // namespace aes
}  // namespace varkel
