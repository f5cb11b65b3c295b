// The cryptography of AES entries on Nettle, which uses the processor's AES
// and SHA instructions where it has them (AES-NI and SHA-NI on x86-64, the
// ARMv8 crypto extensions), chosen at run time.
//
// Nettle is the default backend because of PBKDF2: its derivation keeps the
// keyed HMAC state in place and runs the 1,000 rounds without allocating,
// about twice as fast as libcrypto's, and a tree of small AES entries spends
// nearly all its time deriving keys. Bulk AES and HMAC-SHA1 run at the same
// speed on both.
//
// Counter mode is built on the AES block function (crypto_ctr.h), because
// Nettle's own counter mode counts big-endian and AE-x counts
// little-endian.
#include <nettle/aes.h>
#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>

#include <cstring>
#include <string.h>

#include "crypto_ctr.h"
#include "support.h"

namespace {

// Nettle leaves its temporaries on the stack when it returns: the HMAC key
// XORed with the pads, PBKDF2's running blocks. They lie below the frame of
// the function that called Nettle, where a function called next from that
// frame has its own; so this one, called right after, overwrites them. Key
// setup and PBKDF2 were seen to reach about 800 bytes deep (x86-64 and
// 32-bit ARM); 4 KiB leaves room for other processors' paths and costs a
// fraction of a microsecond.
constexpr size_t kStackWipeBytes = 4096;

__attribute__((noinline)) void wipe_stack_below_caller() {
    uint8_t area[kStackWipeBytes];
    explicit_bzero(area, sizeof area);
    // Keeps the call from becoming a jump, which would run it in the
    // caller's frame instead of below it.
    __asm__ volatile("" : : "r"(area) : "memory");
}

}  // namespace

struct crypto_aes_ctr {
    union {
        aes128_ctx aes128;
        aes192_ctx aes192;
        aes256_ctx aes256;
    } key;
    size_t key_length;  // 16, 24 or 32: which member of `key`
    varkel_support::CtrStream counter;
};

struct crypto_hmac_sha1 {
    hmac_sha1_ctx mac;
};

namespace {

bool set_aes_key(crypto_aes_ctr *ctx, const uint8_t *key, size_t key_length) {
    switch (key_length) {
    case AES128_KEY_SIZE: aes128_set_encrypt_key(&ctx->key.aes128, key); break;
    case AES192_KEY_SIZE: aes192_set_encrypt_key(&ctx->key.aes192, key); break;
    case AES256_KEY_SIZE: aes256_set_encrypt_key(&ctx->key.aes256, key); break;
    default: return false;
    }
    ctx->key_length = key_length;
    return true;
}

void encrypt_blocks(const crypto_aes_ctr *ctx, uint8_t *blocks, size_t length) {
    switch (ctx->key_length) {
    case AES128_KEY_SIZE: aes128_encrypt(&ctx->key.aes128, length, blocks, blocks); break;
    case AES192_KEY_SIZE: aes192_encrypt(&ctx->key.aes192, length, blocks, blocks); break;
    case AES256_KEY_SIZE: aes256_encrypt(&ctx->key.aes256, length, blocks, blocks); break;
    }
}

}  // namespace

extern "C" {

bool crypto_available(void) { return true; }

crypto_aes_ctr *crypto_aes_ctr_new(const uint8_t *key, size_t key_length) {
    if (key_length != AES128_KEY_SIZE && key_length != AES192_KEY_SIZE && key_length != AES256_KEY_SIZE)
        return nullptr;
    crypto_aes_ctr *ctx = static_cast<crypto_aes_ctr *>(VK_CALLOC(1, sizeof(crypto_aes_ctr)));
    if (ctx == nullptr) return nullptr;
    set_aes_key(ctx, key, key_length);
    wipe_stack_below_caller();
    varkel_support::ctr_begin(ctx->counter);
    return ctx;
}

bool crypto_aes_ctr_xor(crypto_aes_ctr *ctx, uint8_t *bytes, size_t length) {
    return varkel_support::ctr_xor(ctx->counter, bytes, length, [ctx](uint8_t *blocks, size_t size) {
        encrypt_blocks(ctx, blocks, size);
        return true;
    });
}

void crypto_aes_ctr_free(crypto_aes_ctr *ctx) {
    if (ctx == nullptr) return;
    crypto_wipe(ctx, sizeof *ctx);  // the key schedule and the unused key stream
    VK_FREE(ctx);
}

// A null key is refused, as libcrypto refuses it; an empty one is a key.
crypto_hmac_sha1 *crypto_hmac_sha1_new(const uint8_t *key, size_t key_length) {
    if (key == nullptr) return nullptr;
    crypto_hmac_sha1 *ctx = static_cast<crypto_hmac_sha1 *>(VK_CALLOC(1, sizeof(crypto_hmac_sha1)));
    if (ctx == nullptr) return nullptr;
    hmac_sha1_set_key(&ctx->mac, key_length, key);
    wipe_stack_below_caller();
    return ctx;
}

bool crypto_hmac_sha1_update(crypto_hmac_sha1 *ctx, const void *bytes, size_t length) {
    if (length != 0) hmac_sha1_update(&ctx->mac, length, static_cast<const uint8_t *>(bytes));
    return true;
}

bool crypto_hmac_sha1_final(crypto_hmac_sha1 *ctx, uint8_t mac[CRYPTO_SHA1_LENGTH]) {
    hmac_sha1_digest(&ctx->mac, CRYPTO_SHA1_LENGTH, mac);
    return true;
}

void crypto_hmac_sha1_free(crypto_hmac_sha1 *ctx) {
    if (ctx == nullptr) return;
    crypto_wipe(ctx, sizeof *ctx);  // the keyed inner and outer states
    VK_FREE(ctx);
}

// The same limits as the libcrypto backend, whose interface counts in int,
// so that both refuse the same calls; PBKDF2 needs at least one round.
bool crypto_pbkdf2_hmac_sha1(const void *password, size_t password_length, const uint8_t *salt,
                             size_t salt_length, uint32_t iterations, uint8_t *out, size_t out_length) {
    if (password_length > size_t(INT32_MAX) || salt_length > size_t(INT32_MAX) || iterations == 0 ||
        iterations > uint32_t(INT32_MAX) || out_length > size_t(INT32_MAX))
        return false;
    if (out_length == 0) return true;
    static const uint8_t nothing[1] = {0};
    const uint8_t *pass = password_length != 0 ? static_cast<const uint8_t *>(password) : nothing;
    if (salt_length == 0) salt = nothing;
    pbkdf2_hmac_sha1(password_length, pass, iterations, salt_length, salt, out_length, out);
    wipe_stack_below_caller();
    return true;
}

void crypto_wipe(void *bytes, size_t length) { explicit_bzero(bytes, length); }

}  // extern "C"
