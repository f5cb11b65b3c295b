// The cryptography of a build without it: nothing is available, every
// context fails to be made, and AES entries are refused.
#include <string.h>

#include "support.h"

extern "C" {

bool crypto_available(void) { return false; }

crypto_aes_ctr *crypto_aes_ctr_new(const uint8_t *, size_t) { return nullptr; }
bool crypto_aes_ctr_xor(crypto_aes_ctr *, uint8_t *, size_t) { return false; }
void crypto_aes_ctr_free(crypto_aes_ctr *) {}

crypto_hmac_sha1 *crypto_hmac_sha1_new(const uint8_t *, size_t) { return nullptr; }
bool crypto_hmac_sha1_update(crypto_hmac_sha1 *, const void *, size_t) { return false; }
bool crypto_hmac_sha1_final(crypto_hmac_sha1 *, uint8_t *) { return false; }
void crypto_hmac_sha1_free(crypto_hmac_sha1 *) {}

bool crypto_pbkdf2_hmac_sha1(const void *, size_t, const uint8_t *, size_t, uint32_t, uint8_t *, size_t) {
    return false;
}

void crypto_wipe(void *bytes, size_t length) { explicit_bzero(bytes, length); }

}  // extern "C"
