// The cryptography of AES entries on OpenSSL's libcrypto, through its EVP
// interfaces, which use the processor's AES and SHA instructions where it
// has them (AES-NI and SHA-NI on x86-64, the ARMv8 crypto extensions).
//
// Counter mode is built on AES in ECB mode (crypto_ctr.h), because
// libcrypto's own counter mode counts big-endian and AE-x counts
// little-endian.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstring>

#include "crypto_ctr.h"
#include "support.h"

#if OPENSSL_VERSION_NUMBER < 0x30000000L
#error "libcrypto 3.0 or later is needed (EVP_MAC)"
#endif

namespace {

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

}  // namespace

struct crypto_aes_ctr {
    EVP_CIPHER_CTX *ecb;
    varkel_support::CtrStream counter;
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
    varkel_support::ctr_begin(ctx->counter);
    return ctx;
}

bool crypto_aes_ctr_xor(crypto_aes_ctr *ctx, uint8_t *bytes, size_t length) {
    return varkel_support::ctr_xor(ctx->counter, bytes, length, [ctx](uint8_t *blocks, size_t size) {
        int length = 0;
        return EVP_EncryptUpdate(ctx->ecb, blocks, &length, blocks, int(size)) == 1 && size_t(length) == size;
    });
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
