// AES entries (WinZip AE-1 and AE-2): compression method 99, the 0x9901
// extra field that names the real method and the key strength, and the
// entry's data framed as
//
//   salt (8, 12 or 16 bytes) | password verifier (2) | data under AES-CTR |
//   authentication code (10: HMAC-SHA1 over the encrypted data, cut short)
//
// PBKDF2-HMAC-SHA1 with 1,000 rounds over the salt turns the password into
// the AES key, the HMAC key (both of the strength's key length) and the
// verifier, in that order. The compressed size counts all four parts. AE-1
// keeps the CRC-32 of the plain data in the headers; AE-2 stores 0 there and
// relies on the code alone. The writer writes AE-2 with AES-256.
//
// The salt must never be used twice with the same password: the key stream
// would repeat, and XORing two entries' data would lay both open. It is
// drawn anew from the random source for every entry, and an entry whose salt
// cannot be drawn is not written.
#ifndef VARKEL_ZIP_AES_H
#define VARKEL_ZIP_AES_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "support.h"
#include "varkel.h"

namespace varkel {
namespace aes {

constexpr uint16_t kMethodAes = 99;
// Version needed to extract an AES entry: 5.1.
constexpr uint16_t kVersionNeeded = 51;

// The 0x9901 extra field's data (7 bytes), offsets within it.
constexpr uint16_t kExtraId = 0x9901;
namespace field {
constexpr size_t kVendorVersion = 0;  // 2 bytes: 1 AE-1, 2 AE-2
constexpr size_t kVendorId = 2;       // 2 bytes: "AE"
constexpr size_t kStrength = 4;       // 1 byte: 1 AES-128, 2 AES-192, 3 AES-256
constexpr size_t kMethod = 5;         // 2 bytes: the method of the data inside
constexpr size_t kLength = 7;
}  // namespace field
// The whole field as a header carries it: ID, data size, data.
constexpr size_t kFieldLength = 4 + field::kLength;

constexpr uint16_t kVendorAe1 = 1;
constexpr uint16_t kVendorAe2 = 2;
constexpr uint8_t kVendorId[2] = {'A', 'E'};
constexpr uint8_t kStrength128 = 1;
constexpr uint8_t kStrength256 = 3;

constexpr size_t kVerifierLength = 2;
constexpr size_t kCodeLength = 10;
constexpr uint32_t kKeyRounds = 1000;
constexpr size_t kMaxSaltLength = 16;
constexpr size_t kMaxPrefixLength = kMaxSaltLength + kVerifierLength;
// AES key, HMAC key and verifier, as PBKDF2 gives them for AES-256.
constexpr size_t kMaxMaterialLength = 2 * 32 + kVerifierLength;

// What a 0x9901 field says.
struct Field {
    uint16_t vendor_version = 0;
    uint8_t strength = 0;
    uint16_t method = 0;
};

// Reads a 0x9901 field's data. A size other than 7 gives ZIP_ERR_EXTRA;
// another vendor, a vendor version other than 1 and 2, or a strength other
// than 1 to 3 ZIP_ERR_FORMAT.
int32_t parse_field(const uint8_t *data, size_t size, Field *out);
// Writes the whole field of what the writer writes (AE-2, AES-256, stored):
// kFieldLength bytes.
void write_field(uint8_t *out);
// The field's data (field::kLength bytes) for what `f` says: the one form in
// which the reader and the central directory check compare a local header's
// field with a central header's.
void encode_field_data(const Field &f, uint8_t *out);

// For a strength of 1 to 3: salt length, key length, the VARKEL_ENCRYPTION_*
// value, and the bytes the framing adds to the data (salt, verifier, code).
size_t salt_length(uint8_t strength);
size_t key_length(uint8_t strength);
int32_t encryption_of(uint8_t strength);
inline size_t prefix_length(uint8_t strength) { return salt_length(strength) + kVerifierLength; }
inline uint64_t overhead(uint8_t strength) { return prefix_length(strength) + kCodeLength; }

// Whether this build can encrypt and decrypt AES entries.
bool available();

// One entry's salt and the key material PBKDF2 makes of it and a password.
struct Keys {
    uint8_t salt[kMaxSaltLength];
    uint8_t material[kMaxMaterialLength];
};
// Derives keys->material for `strength` from `password` and keys->salt;
// false when the backend fails.
bool derive(const char *password, uint8_t strength, Keys *keys);

class KeysAhead;
class MacThread;

// One entry's cipher: AES-CTR for the data and HMAC-SHA1 over the encrypted
// data, from the keys that begin_* derive. Results are ZIP_OK, or
// ZIP_ERR_FAILED (no AES in this build, no random bytes for a salt, the
// backend failed; the stream is then not used again), ZIP_ERR_NOMEM, and for
// begin_decrypt ZIP_ERR_PASSWORD. Every secret is wiped once it is used.
class Stream {
public:
    Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream() { reset(); }

    // Writing: draws a salt, derives the keys of AES-256 from `password`
    // (not null), and puts the salt and the verifier in `prefix`
    // (prefix_length(kStrength256) bytes), to be written before the data.
    int32_t begin_encrypt(const char *password, uint8_t *prefix);
    // The same with the next key set that `ahead` derived.
    int32_t begin_encrypt(KeysAhead &ahead, uint8_t *prefix);
    // Reading: derives the keys from `password` and the salt at the front of
    // `prefix` (prefix_length(strength) bytes, as read); ZIP_ERR_PASSWORD
    // when the verifier behind the salt says the password is wrong (about
    // one wrong password in 65,536 passes, and the code then fails).
    int32_t begin_decrypt(const char *password, uint8_t strength, const uint8_t *prefix,
                          KeysAhead *ahead = nullptr);

    // In place, a run of any length at a time. With `ahead`, the runs of an
    // entry from its first long one on are hashed on the thread it lends,
    // while this one goes on; finish() and reset() wait for that thread, so
    // the result is the same.
    int32_t encrypt(uint8_t *bytes, size_t length);
    int32_t decrypt(uint8_t *bytes, size_t length, KeysAhead *ahead = nullptr);

    // After the last byte: the code to write after the data, or whether the
    // one read there is right.
    int32_t finish(uint8_t code[kCodeLength]);
    bool code_matches(const uint8_t code[kCodeLength]);

    // Frees the contexts; the stream may begin again.
    void reset();

private:
    // Makes the contexts from the material and wipes it.
    int32_t use(uint8_t strength, Keys *keys);
    // Waits until the hashing thread, if this entry uses it, has fed mac_
    // every byte; false when an update failed there.
    bool hashed_aside();

    crypto_aes_ctr *ctr_ = nullptr;
    crypto_hmac_sha1 *mac_ = nullptr;
    MacThread *hasher_ = nullptr;  // the entry's runs go to it; owned by KeysAhead
};

// Derives the keys of upcoming AES entries on other threads while the
// current one is written or read. Writing, the salts are drawn in the
// writer's thread, in the order its entries take them; reading, the reader
// hands in the salts of the entries it sees queued ahead, and takes a key
// set by its salt. Either way each entry gets what deriving its keys in turn
// would give it from the same salt; a key set is taken once, and wiped with
// the copy of the password when the workers end. Reading, it also lends one
// more thread, started when first asked for, that hashes long runs.
class KeysAhead {
public:
    // Null when there is no memory or no thread starts: the caller then
    // derives each entry's keys itself. For reading, no salt is drawn.
    static KeysAhead *create(const char *password, unsigned threads, bool reading = false);
    // Ends the workers, wipes every secret and frees the object; accepts null.
    static void destroy(KeysAhead *ahead);
    // Whether its keys are of `password`.
    bool serves(const char *password) const;
    // The next key set, derived here when no worker has begun it yet;
    // ZIP_ERR_FAILED when its salt could not be drawn or its derivation
    // failed.
    int32_t take(Keys *out);
    // Reading: has the keys of `salt` derived unless they are already, or no
    // slot is free (the salt is then dropped: the reader derives it itself).
    void submit(uint8_t strength, const uint8_t *salt);
    // Reading: the keys of `salt`, waiting for them if they are being
    // derived; false when they were not submitted (or failed).
    bool take_matching(uint8_t strength, const uint8_t *salt, Keys *out);
    // Reading: the hashing thread, started on the first call; null when it
    // cannot start or the calling thread may run on one processor only
    // (it is not tried again).
    // Called from the owner's thread.
    MacThread *mac_thread();

    struct Shared;  // what the workers share, in zip_aes.cpp

private:
    KeysAhead() = default;
    Shared *shared_ = nullptr;
};

// A thread that feeds data to an HMAC from a ring of its own: the caller
// copies each run in and goes on (decrypting the run in place, delivering
// it, reading the next), so that the hashing, the slowest part of reading an
// AES entry, runs beside all the rest. drain() waits until every byte fed is
// hashed; the caller drains before it feeds another HMAC and before it
// reads or frees the one fed.
// Both sides spin a little before they sleep: runs come quickly one after
// another, and a thread woken from sleep would start late on each.
class MacThread {
public:
    // Null when there is no memory or the thread does not start.
    static MacThread *create();
    // Ends the thread (once the ring is hashed) and frees the object;
    // accepts null.
    static void destroy(MacThread *thread);
    // Copies `length` bytes into the ring for `mac`, waiting while it is full.
    void feed(crypto_hmac_sha1 *mac, const uint8_t *bytes, size_t length);
    // Waits until the ring is hashed; whether every update since the last
    // drain() succeeded (after a failed one the rest is passed over).
    bool drain();

private:
    MacThread() = default;
    static void *work(void *argument);
    // Waits for bytes in the ring; false when the thread is to end.
    bool wait_for_bytes();
    void hash_available();
    // Wakes the other side if it sleeps (`sleeping`) on `cv`.
    void wake(std::atomic<bool> &sleeping, std::condition_variable &cv);

    pthread_t thread_;
    uint8_t *ring_ = nullptr;
    std::mutex mutex_;                // for sleeping on the two below
    std::condition_variable filled_;  // bytes in the ring, or the end
    std::condition_variable hashed_;  // room in the ring
    std::atomic<uint64_t> written_{0};  // bytes ever copied in
    std::atomic<uint64_t> read_{0};     // bytes ever hashed
    std::atomic<bool> ending_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> thread_sleeps_{false};
    std::atomic<bool> caller_sleeps_{false};
    // Set by feed() only while the ring is empty, read by the thread after
    // it sees written_ grow.
    crypto_hmac_sha1 *mac_ = nullptr;
};

// What the reader keeps of AES entries: the current entry's field, when its
// local header has one, and its cipher.
struct Reading {
    bool has_field = false;
    Field field;
    Stream stream;
};
// From the support allocator; null when it has no memory. free accepts null.
Reading *new_reading();
void free_reading(Reading *reading);

}  // namespace aes
}  // namespace varkel

#endif
