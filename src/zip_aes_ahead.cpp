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

#include <algorithm>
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

// The ring holds eight of the reader's usual 64 KiB runs, so that the
// calling thread can run ahead of the hashing by several.
constexpr size_t kRingBytes = 512 * 1024;
// Bytes hashed between two publications of the position, which free room
// in the ring; each update into libcrypto costs about as much as hashing a
// few hundred bytes.
constexpr size_t kHashBlock = 16 * 1024;
// How long each side spins before it sleeps: the thread waiting for bytes
// longer than the reader's work between two runs takes, the caller waiting
// for room (or the end of an entry's hashing) many times what hashing a
// block takes, so that either sleeps only when the other is held up.
constexpr std::chrono::microseconds kIdleSpin{200};
constexpr std::chrono::microseconds kRoomSpin{50};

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
    thread->ring_ = static_cast<uint8_t *>(VK_MALLOC(kRingBytes));
    if (thread->ring_ == nullptr || pthread_create(&thread->thread_, nullptr, &MacThread::work, thread) != 0) {
        VK_FREE(thread->ring_);
        thread->~MacThread();
        VK_FREE(block);
        return nullptr;
    }
    return thread;
}

void MacThread::destroy(MacThread *thread) {
    if (thread == nullptr) return;
    thread->drain();
    {
        std::lock_guard<std::mutex> lock(thread->mutex_);
        thread->ending_.store(true);
    }
    thread->filled_.notify_one();
    pthread_join(thread->thread_, nullptr);
    VK_FREE(thread->ring_);
    thread->~MacThread();
    VK_FREE(thread);
}

// No side misses a wake-up. Each stores its position before it looks at
// whether the other sleeps; a side about to sleep says so, under the mutex,
// before it looks at the position a last time, and the other takes the
// mutex before it notifies. In the one sequentially consistent order of
// those accesses at least one of the two sees the other.
void MacThread::wake(std::atomic<bool> &sleeping, std::condition_variable &cv) {
    if (!sleeping.load()) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv.notify_one();
}

void MacThread::feed(crypto_hmac_sha1 *mac, const uint8_t *bytes, size_t length) {
    uint64_t written = written_.load(std::memory_order_relaxed);
    // An empty ring: the thread is between updates, and sees mac_ once it
    // sees written_ grow.
    if (written == read_.load()) mac_ = mac;
    auto room = [this, &written] { return kRingBytes - size_t(written - read_.load()); };
    while (length != 0) {
        if (room() == 0 && !spin_until([&] { return room() != 0; }, kRoomSpin)) {
            std::unique_lock<std::mutex> lock(mutex_);
            caller_sleeps_.store(true);
            hashed_.wait(lock, [&] { return room() != 0; });
            caller_sleeps_.store(false);
        }
        size_t at = size_t(written % kRingBytes);
        size_t n = std::min(std::min(length, room()), kRingBytes - at);
        std::memcpy(ring_ + at, bytes, n);
        bytes += n;
        length -= n;
        written += n;
        written_.store(written);
        wake(thread_sleeps_, filled_);
    }
}

bool MacThread::drain() {
    const uint64_t written = written_.load(std::memory_order_relaxed);
    auto done = [this, written] { return read_.load() == written; };
    if (!spin_until(done, kRoomSpin)) {
        std::unique_lock<std::mutex> lock(mutex_);
        caller_sleeps_.store(true);
        hashed_.wait(lock, done);
        caller_sleeps_.store(false);
    }
    return !failed_.exchange(false);
}

void *MacThread::work(void *argument) {
    MacThread &thread = *static_cast<MacThread *>(argument);
    while (thread.wait_for_bytes()) thread.hash_available();
    return nullptr;
}

bool MacThread::wait_for_bytes() {
    auto ready = [this] { return ending_.load() || written_.load() != read_.load(std::memory_order_relaxed); };
    if (!spin_until(ready, kIdleSpin)) {
        std::unique_lock<std::mutex> lock(mutex_);
        thread_sleeps_.store(true);
        filled_.wait(lock, ready);
        thread_sleeps_.store(false);
    }
    return written_.load() != read_.load(std::memory_order_relaxed) || !ending_.load();
}

// After a failed update the rest of the entry's bytes are passed over: the
// entry fails whole at drain().
void MacThread::hash_available() {
    uint64_t read = read_.load(std::memory_order_relaxed);
    const uint64_t written = written_.load();
    crypto_hmac_sha1 *const mac = mac_;
    while (read != written) {
        size_t at = size_t(read % kRingBytes);
        size_t n = std::min(std::min(size_t(written - read), kRingBytes - at), kHashBlock);
        if (!failed_.load(std::memory_order_relaxed) && !crypto_hmac_sha1_update(mac, ring_ + at, n))
            failed_.store(true, std::memory_order_relaxed);
        read += n;
        read_.store(read);
        wake(caller_sleeps_, hashed_);
    }
}

}  // namespace aes
}  // namespace varkel
