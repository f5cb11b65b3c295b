// The cryptography of AES entries on OpenSSL's libcrypto, through its EVP
// interfaces, which use the processor's AES and SHA instructions where it
// has them (AES-NI and SHA-NI on x86-64, the ARMv8 crypto extensions).
//
// Counter mode is built here on AES in ECB mode, because libcrypto's own
// counter mode counts big-endian and AE-x counts little-endian: the counter
// blocks of a whole run of the stream are encrypted in one call, which the
// hardware paths pipeline, and the run is XORed in.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstring>

#include "support.h"

#if OPENSSL_VERSION_NUMBER < 0x30000000L
#error "libcrypto 3.0 or later is needed (EVP_MAC)"
#endif

namespace {

constexpr size_t kBlock = 16;
// Key stream made at a time: 256 blocks, enough for the hardware to run at
// full width, small enough that a short entry makes little it does not use.
constexpr size_t kStreamBlocks = 256;

// Algorithms are looked up once per process (a lookup takes locks and
// searches the provider's tables); C++ makes these statics thread-safe.
const EVP_CIPHER *ecb_cipher(size_t key_length) {
    static EVP_CIPHER *const ciphers[3] = {
        EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr),
    };
    switch (key_length) {
    case 16: return ciphers[0];
    case 24: return ciphers[1];
    case 32: return ciphers[2];
    }
    return nullptr;
}

EVP_MAC *hmac() {
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

void xor_into(uint8_t *bytes, const uint8_t *stream, size_t length) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, bytes + i, 8);
        std::memcpy(&b, stream + i, 8);
        a ^= b;
        std::memcpy(bytes + i, &a, 8);
    }
    for (; i < length; ++i) bytes[i] ^= stream[i];
}

}  // namespace

struct crypto_aes_ctr {
    EVP_CIPHER_CTX *ecb;
    uint64_t next_counter;  // of the next block to make; 2^64 blocks are never reached
    size_t made;            // key stream bytes in `stream`
    size_t used;            // of them, already XORed in
    uint8_t stream[kStreamBlocks * kBlock];
};

extern "C" {

bool crypto_available(void) { return true; }

crypto_aes_ctr *crypto_aes_ctr_new(const uint8_t *key, size_t key_length) {
    const EVP_CIPHER *cipher = ecb_cipher(key_length);
    if (cipher == nullptr) return nullptr;
    crypto_aes_ctr *ctx = static_cast<crypto_aes_ctr *>(OPENSSL_zalloc(sizeof(crypto_aes_ctr)));
    if (ctx == nullptr) return nullptr;
    ctx->ecb = EVP_CIPHER_CTX_new();
    if (ctx->ecb == nullptr || EVP_EncryptInit_ex2(ctx->ecb, cipher, key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx->ecb, 0) != 1) {
        crypto_aes_ctr_free(ctx);
        return nullptr;
    }
    ctx->next_counter = 1;
    return ctx;
}

// The counter block of `counter`: its low 8 bytes little-endian, the high
// 8 bytes zero.
static void put_counter_block(uint8_t *block, uint64_t counter) {
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    counter = __builtin_bswap64(counter);
#endif
    const uint64_t high = 0;
    std::memcpy(block, &counter, 8);
    std::memcpy(block + 8, &high, 8);
}

// Makes the key stream for the next `blocks` counter values.
static bool make_stream(crypto_aes_ctr *ctx, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) put_counter_block(ctx->stream + i * kBlock, ctx->next_counter++);
    int length = 0;
    int size = int(blocks * kBlock);
    if (EVP_EncryptUpdate(ctx->ecb, ctx->stream, &length, ctx->stream, size) != 1 || length != size)
        return false;
    ctx->made = size_t(size);
    ctx->used = 0;
    return true;
}

bool crypto_aes_ctr_xor(crypto_aes_ctr *ctx, uint8_t *bytes, size_t length) {
    while (length != 0) {
        if (ctx->used == ctx->made) {
            size_t blocks = (length + kBlock - 1) / kBlock;
            if (!make_stream(ctx, blocks < kStreamBlocks ? blocks : kStreamBlocks)) return false;
        }
        size_t take = ctx->made - ctx->used;
        if (take > length) take = length;
        xor_into(bytes, ctx->stream + ctx->used, take);
        ctx->used += take;
        bytes += take;
        length -= take;
    }
    return true;
}

void crypto_aes_ctr_free(crypto_aes_ctr *ctx) {
    if (ctx == nullptr) return;
    EVP_CIPHER_CTX_free(ctx->ecb);  // wipes its key schedule
    OPENSSL_clear_free(ctx, sizeof *ctx);
}

struct crypto_hmac_sha1 {
    EVP_MAC_CTX *mac;
};

crypto_hmac_sha1 *crypto_hmac_sha1_new(const uint8_t *key, size_t key_length) {
    EVP_MAC *mac = hmac();
    if (mac == nullptr) return nullptr;
    crypto_hmac_sha1 *ctx = static_cast<crypto_hmac_sha1 *>(OPENSSL_zalloc(sizeof(crypto_hmac_sha1)));
    if (ctx == nullptr) return nullptr;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    ctx->mac = EVP_MAC_CTX_new(mac);
    if (ctx->mac == nullptr || EVP_MAC_init(ctx->mac, key, key_length, params) != 1) {
        crypto_hmac_sha1_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool crypto_hmac_sha1_update(crypto_hmac_sha1 *ctx, const void *bytes, size_t length) {
    return length == 0 || EVP_MAC_update(ctx->mac, static_cast<const unsigned char *>(bytes), length) == 1;
}

bool crypto_hmac_sha1_final(crypto_hmac_sha1 *ctx, uint8_t mac[CRYPTO_SHA1_LENGTH]) {
    size_t length = 0;
    return EVP_MAC_final(ctx->mac, mac, &length, CRYPTO_SHA1_LENGTH) == 1 && length == CRYPTO_SHA1_LENGTH;
}

void crypto_hmac_sha1_free(crypto_hmac_sha1 *ctx) {
    if (ctx == nullptr) return;
    EVP_MAC_CTX_free(ctx->mac);  // wipes the keyed state
    OPENSSL_free(ctx);
}

bool crypto_pbkdf2_hmac_sha1(const void *password, size_t password_length, const uint8_t *salt,
                             size_t salt_length, uint32_t iterations, uint8_t *out, size_t out_length) {
    if (password_length > size_t(INT32_MAX) || salt_length > size_t(INT32_MAX) || iterations == 0 ||
        iterations > uint32_t(INT32_MAX) || out_length > size_t(INT32_MAX))
        return false;
    const char *pass = password_length != 0 ? static_cast<const char *>(password) : "";
    return PKCS5_PBKDF2_HMAC(pass, int(password_length), salt, int(salt_length), int(iterations), EVP_sha1(),
                             int(out_length), out) == 1;
}

void crypto_wipe(void *bytes, size_t length) { OPENSSL_cleanse(bytes, length); }

}  // extern "C"
