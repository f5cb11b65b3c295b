// The framing of AES entries: the 0x9901 field, key derivation, and the
// cipher of one entry's data. The cryptography itself comes from support/.
#include "zip_aes.h"

#include <cstring>
#include <new>

#include "zip_format.h"

namespace varkel {
namespace aes {

using zipfmt::get16;
using zipfmt::put16;

namespace {

bool strength_known(uint8_t strength) { return strength >= kStrength128 && strength <= kStrength256; }

}  // namespace

int32_t parse_field(const uint8_t *data, size_t size, Field *out) {
    if (size != field::kLength) return ZIP_ERR_EXTRA;
    out->vendor_version = get16(data + field::kVendorVersion);
    out->strength = data[field::kStrength];
    out->method = get16(data + field::kMethod);
    bool vendor = std::memcmp(data + field::kVendorId, kVendorId, sizeof kVendorId) == 0;
    bool version = out->vendor_version == kVendorAe1 || out->vendor_version == kVendorAe2;
    return vendor && version && strength_known(out->strength) ? ZIP_OK : ZIP_ERR_FORMAT;
}

void encode_field_data(const Field &f, uint8_t *data) {
    put16(data + field::kVendorVersion, f.vendor_version);
    std::memcpy(data + field::kVendorId, kVendorId, sizeof kVendorId);
    data[field::kStrength] = f.strength;
    put16(data + field::kMethod, f.method);
}

void write_field(uint8_t *out) {
    put16(out, kExtraId);
    put16(out + 2, uint16_t(field::kLength));
    Field written;
    written.vendor_version = kVendorAe2;
    written.strength = kStrength256;
    written.method = zipfmt::kMethodStored;
    encode_field_data(written, out + 4);
}

// Strengths 1, 2, 3: keys of 16, 24, 32 bytes and salts half as long.
size_t key_length(uint8_t strength) { return 8 + 8 * size_t(strength); }
size_t salt_length(uint8_t strength) { return key_length(strength) / 2; }
int32_t encryption_of(uint8_t strength) { return VARKEL_ENCRYPTION_AES128 + (strength - kStrength128); }

bool available() { return crypto_available(); }

// The key material is the AES key, the HMAC key and the verifier, in that
// order.
bool derive(const char *password, uint8_t strength, Keys *keys) {
    size_t length = 2 * key_length(strength) + kVerifierLength;
    return crypto_pbkdf2_hmac_sha1(password, std::strlen(password), keys->salt, salt_length(strength), kKeyRounds,
                                   keys->material, length);
}

int32_t Stream::use(uint8_t strength, Keys *keys) {
    size_t key = key_length(strength);
    ctr_ = crypto_aes_ctr_new(keys->material, key);
    mac_ = crypto_hmac_sha1_new(keys->material + key, key);
    crypto_wipe(keys->material, 2 * key);
    if (ctr_ == nullptr || mac_ == nullptr) {
        reset();
        return ZIP_ERR_NOMEM;
    }
    return ZIP_OK;
}

// Salt and verifier, as they stand before the data.
static void put_prefix(const Keys &keys, uint8_t *prefix) {
    size_t salt = salt_length(kStrength256);
    std::memcpy(prefix, keys.salt, salt);
    std::memcpy(prefix + salt, keys.material + 2 * key_length(kStrength256), kVerifierLength);
}

int32_t Stream::begin_encrypt(const char *password, uint8_t *prefix) {
    reset();
    if (!available()) return ZIP_ERR_FAILED;
    Keys keys;
    if (!tavix_random_fill(keys.salt, salt_length(kStrength256))) return ZIP_ERR_FAILED;
    bool derived = derive(password, kStrength256, &keys);
    put_prefix(keys, prefix);
    int32_t rc = derived ? use(kStrength256, &keys) : ZIP_ERR_FAILED;
    crypto_wipe(&keys, sizeof keys);
    return rc;
}

int32_t Stream::begin_encrypt(KeysAhead &ahead, uint8_t *prefix) {
    reset();
    Keys keys;
    int32_t rc = ahead.take(&keys);
    if (rc == ZIP_OK) {
        put_prefix(keys, prefix);
        rc = use(kStrength256, &keys);
    }
    crypto_wipe(&keys, sizeof keys);
    return rc;
}

// With `ahead`, the keys come from its workers when they have them.
int32_t Stream::begin_decrypt(const char *password, uint8_t strength, const uint8_t *prefix, KeysAhead *ahead) {
    reset();
    if (!available() || !strength_known(strength)) return ZIP_ERR_FAILED;
    Keys keys;
    std::memcpy(keys.salt, prefix, salt_length(strength));
    bool derived = (ahead != nullptr && ahead->take_matching(strength, prefix, &keys)) ||
                   derive(password, strength, &keys);
    const uint8_t *verifier = keys.material + 2 * key_length(strength);
    bool right = derived && std::memcmp(verifier, prefix + salt_length(strength), kVerifierLength) == 0;
    int32_t rc = !derived ? ZIP_ERR_FAILED : !right ? ZIP_ERR_PASSWORD : use(strength, &keys);
    crypto_wipe(&keys, sizeof keys);
    return rc;
}

int32_t Stream::encrypt(uint8_t *bytes, size_t length) {
    if (ctr_ == nullptr || !crypto_aes_ctr_xor(ctr_, bytes, length) || !crypto_hmac_sha1_update(mac_, bytes, length))
        return ZIP_ERR_FAILED;
    return ZIP_OK;
}

// HMAC-SHA1 runs at about a quarter of the speed of AES-CTR (x86-64 with
// its SHA and AES instructions), so with a hashing thread the runs of an
// entry are hashed there, from a copy, while this thread decrypts them and
// reads on. Handing a run over costs about what it saves at 16 KiB
// (measured in 1 GiB of runs of one length); from 32 KiB it pays clearly.
// Once an entry's run has gone to the thread, all its later runs go too, so
// that the code sees them in order.
constexpr size_t kRunForTwoThreads = 32 * 1024;

// The code is over the encrypted data: each byte is hashed (or copied for
// the hashing thread) before it is decrypted in place.
int32_t Stream::decrypt(uint8_t *bytes, size_t length, KeysAhead *ahead) {
    if (ctr_ == nullptr) return ZIP_ERR_FAILED;
    if (hasher_ == nullptr && ahead != nullptr && length >= kRunForTwoThreads) hasher_ = ahead->mac_thread();
    if (hasher_ != nullptr) hasher_->feed(mac_, bytes, length);
    else if (!crypto_hmac_sha1_update(mac_, bytes, length)) return ZIP_ERR_FAILED;
    return crypto_aes_ctr_xor(ctr_, bytes, length) ? ZIP_OK : ZIP_ERR_FAILED;
}

// The hashing thread is done with this entry's runs and its HMAC; whether
// it fed every byte.
bool Stream::hashed_aside() {
    if (hasher_ == nullptr) return true;
    bool fed = hasher_->drain();
    hasher_ = nullptr;
    return fed;
}

int32_t Stream::finish(uint8_t code[kCodeLength]) {
    uint8_t mac[CRYPTO_SHA1_LENGTH];
    bool done = hashed_aside() && mac_ != nullptr && crypto_hmac_sha1_final(mac_, mac);
    reset();
    if (!done) return ZIP_ERR_FAILED;
    std::memcpy(code, mac, kCodeLength);
    return ZIP_OK;
}

// Compared in full whatever the first difference, so that the time taken
// does not tell where it lies.
bool Stream::code_matches(const uint8_t code[kCodeLength]) {
    uint8_t expected[kCodeLength];
    if (finish(expected) != ZIP_OK) return false;
    uint8_t difference = 0;
    for (size_t i = 0; i < kCodeLength; ++i) difference |= uint8_t(expected[i] ^ code[i]);
    return difference == 0;
}

void Stream::reset() {
    hashed_aside();
    crypto_aes_ctr_free(ctr_);
    crypto_hmac_sha1_free(mac_);
    ctr_ = nullptr;
    mac_ = nullptr;
}

Reading *new_reading() {
    void *block = VK_MALLOC(sizeof(Reading));
    return block != nullptr ? new (block) Reading : nullptr;
}

void free_reading(Reading *reading) {
    if (reading == nullptr) return;
    reading->~Reading();
    VK_FREE(reading);
}

}  // namespace aes
}  // namespace varkel
