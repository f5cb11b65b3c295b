// The writer's key derivation on other threads (KeysAhead in zip_aes.h).
//
// A ring of slots, each holding one upcoming entry's salt and, once derived,
// its keys. The writer's thread draws the salts and takes the slots in ring
// order; the workers derive the salted slots, nearest to the writer first.
// One mutex guards the slots' states; the derivation itself runs outside it.
#include <pthread.h>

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

}  // namespace aes
}  // namespace varkel
