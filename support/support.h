/*
 * The platform layer: memory, two string helpers, CRC-32, CP437 conversion,
 * random bytes and the cryptography of AES entries. The library calls
 * nothing else of the platform but stdio and stat64, so a device's own
 * support library can replace this directory.
 *
 * Allocator functions take the calling file and line last; every result is
 * tested for null. Blocks from drell_* and cstr_asprintf are released with
 * drell_cbcontext_free, which accepts null.
 */
#ifndef VARKEL_SUPPORT_H
#define VARKEL_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Contexts of the cryptography below; what they hold is the backend's. */
typedef struct crypto_aes_ctr crypto_aes_ctr;
typedef struct crypto_hmac_sha1 crypto_hmac_sha1;

#pragma GCC visibility push(hidden)

void *drell_dmalloc(size_t size, const char *file, int line);
void *drell_dcalloc(size_t count, size_t size, const char *file, int line);
char *drell_dstrdup(const char *string, const char *file, int line);
void drell_cbcontext_free(void *pointer, const char *file, int line);

/* On success stores a new formatted string in *result; on failure leaves
 * *result untouched. Callers null it first and test it afterwards. */
int cstr_asprintf(char **result, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Nonzero exactly when `string` ends with `suffix`. */
int cstr_ends_with(const char *string, const char *suffix);

/* CRC-32 of the ZIP format (CRC-32/ISO-HDLC). Init sets all ones, Final
 * inverts; UpdateByte is one bare table step on any state. */
void CRC32_Init(uint32_t *state);
void CRC32_UpdateByte(uint32_t *state, uint8_t byte);
void CRC32_UpdateBytes(uint32_t *state, const void *bytes, size_t count);
void CRC32_Final(uint32_t *state);

/* SipHash-2-4 of `length` bytes under the 128-bit key key[0] (its first 8
 * bytes, little-endian), key[1]: a digest that input chosen without the key
 * cannot steer. */
uint64_t SipHash24_64(const uint64_t key[2], const void *bytes, size_t length);
/* The digest of the message that is the pieces one after another, without
 * copying them together first. */
struct SipHashPiece {
    const void *bytes;
    size_t length;
};
uint64_t SipHash24_64_Pieces(const uint64_t key[2], const struct SipHashPiece *pieces, size_t count);

/* Rewrites a UTF-8 string in place as CP437 (never longer); a character that
 * CP437 lacks, and each malformed sequence, becomes `fallback`. Returns -1
 * when the string is not valid UTF-8, else the number of characters that
 * CP437 lacked (0: the conversion is exact). */
int ConvertStringFromUTF8ToCP437_With_Fallback(char *string, char fallback);
/* The inverse: writes the CP437 string `string` to `out` in UTF-8, bytes
 * below 0x80 as ASCII and every upper byte as its CP437 character, and a
 * NUL. `out` has room for CP437_UTF8_MAX_GROWTH bytes per input byte and
 * the NUL, and does not overlap `string`. Returns the bytes written before
 * the NUL. */
#define CP437_UTF8_MAX_GROWTH 3
size_t ConvertStringFromCP437ToUTF8(const char *string, char *out);
/* Nonzero exactly when `string` is well-formed UTF-8: no overlong form,
 * surrogate, or code point above U+10FFFF. */
int IsValidUTF8String(const char *string);

/* Fills `length` bytes with random bytes from the kernel's generator. Never
 * blocks and never ends the process: returns false, with `out` zeroed, when
 * no generator answers (getrandom without entropy yet or refused, and no
 * /dev/urandom to read). */
bool tavix_random_fill(void *out, size_t length);
/* A random integer whose low 8 bits are one random byte, from
 * tavix_random_fill; 0 when that fails. Kept for older callers: use
 * tavix_random_fill, which can say so. */
uint32_t tavix_random(void);

/* Cryptography for AES entries (WinZip AE-1/AE-2): AES in counter mode,
 * HMAC-SHA1 and PBKDF2-HMAC-SHA1. The library's backends are Nettle and
 * OpenSSL's libcrypto; a device may provide these functions from its own
 * (mbedTLS, a hardware engine), or as a build without cryptography does: crypto_available
 * false and every other function failing, which refuses AES entries.
 *
 * Contexts are the backend's own, made by the _new functions (null when it
 * has no memory, or no such key length) and released by the _free functions,
 * which accept null and wipe the keys and key schedules they held. Every
 * function that returns bool returns false only when the backend fails; a
 * context that failed once is not used again but freed. Keys and passwords
 * are copied where they are kept; the caller wipes its own copies with
 * crypto_wipe. Contexts belong to one thread at a time; the functions may
 * run on several threads at once. */
bool crypto_available(void);

/* AES with a key of 16, 24 or 32 bytes in counter mode as AE-x uses it: the
 * counter block is a 128-bit little-endian integer, 1 for the first block of
 * the stream and one more for each next block. */
crypto_aes_ctr *crypto_aes_ctr_new(const uint8_t *key, size_t key_length);
/* XORs the next `length` bytes of the key stream into `bytes`, in place, so
 * that it encrypts and decrypts alike; the stream runs on across calls of
 * any lengths as if all the bytes came in one. */
bool crypto_aes_ctr_xor(crypto_aes_ctr *ctx, uint8_t *bytes, size_t length);
void crypto_aes_ctr_free(crypto_aes_ctr *ctx);

/* HMAC-SHA1 of everything given to update between new and final. */
#define CRYPTO_SHA1_LENGTH 20
crypto_hmac_sha1 *crypto_hmac_sha1_new(const uint8_t *key, size_t key_length);
bool crypto_hmac_sha1_update(crypto_hmac_sha1 *ctx, const void *bytes, size_t length);
/* The code, once; the context is then only freed. */
bool crypto_hmac_sha1_final(crypto_hmac_sha1 *ctx, uint8_t mac[CRYPTO_SHA1_LENGTH]);
void crypto_hmac_sha1_free(crypto_hmac_sha1 *ctx);

/* PBKDF2 with HMAC-SHA1: `out_length` bytes of key material from a password
 * and a salt, any lengths, after `iterations` rounds (at least 1). */
bool crypto_pbkdf2_hmac_sha1(const void *password, size_t password_length, const uint8_t *salt,
                             size_t salt_length, uint32_t iterations, uint8_t *out, size_t out_length);

/* Overwrites `length` bytes with zeros, a store the optimiser cannot drop. */
void crypto_wipe(void *bytes, size_t length);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

/* The calling site, as the allocator wants it. */
#define VK_MALLOC(size) drell_dmalloc((size), __FILE__, __LINE__)
#define VK_CALLOC(count, size) drell_dcalloc((count), (size), __FILE__, __LINE__)
#define VK_STRDUP(string) drell_dstrdup((string), __FILE__, __LINE__)
#define VK_FREE(pointer) drell_cbcontext_free((pointer), __FILE__, __LINE__)

#endif /* VARKEL_SUPPORT_H */
