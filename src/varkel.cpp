// The base object: password, traditional-encryption keys and byte order.
#include "varkel.h"

#include <cstring>

#include "support.h"

namespace varkel {
namespace {

// Zeroes a block that is about to be freed. Kept out of line and opaque to
// the optimiser, so that the stores are not dropped as dead.
__attribute__((noinline)) void wipe_memory(void *pointer, size_t length) {
    volatile uint8_t *p = static_cast<volatile uint8_t *>(pointer);
    while (length-- != 0) *p++ = 0;
    __asm__ __volatile__("" : : "r"(pointer) : "memory");
}

constexpr uint32_t kInitialKey0 = 0x12345678;
constexpr uint32_t kInitialKey1 = 0x23456789;
constexpr uint32_t kInitialKey2 = 0x34567890;
constexpr uint32_t kKey1Multiplier = 134775813;  // 0x08088405

}  // namespace

Varkel::Varkel() : key0(0), key1(0), key2(0), password(nullptr), bytes_written(0) {}

Varkel::~Varkel() { set_password(nullptr); }

int32_t Varkel::set_password(const char *new_password) {
    if (password != nullptr) {
        wipe_memory(password, std::strlen(password));
        VK_FREE(password);
        password = nullptr;
    }
    if (new_password == nullptr) return ZIP_OK;
    password = VK_STRDUP(new_password);
    return password != nullptr ? ZIP_OK : ZIP_ERR_NOMEM;
}

void Varkel::init_keys() {
    if (password == nullptr) return;
    key0 = kInitialKey0;
    key1 = kInitialKey1;
    key2 = kInitialKey2;
    for (const char *p = password; *p != 0; ++p) update_keys(uint8_t(*p));
}

void Varkel::update_keys(uint8_t c) {
    CRC32_UpdateByte(&key0, c);
    key1 = (key1 + (key0 & 0xFF)) * kKey1Multiplier + 1;
    CRC32_UpdateByte(&key2, uint8_t(key1 >> 24));
}

uint8_t Varkel::decrypt_byte() const {
    uint32_t t = (key2 & 0xFFFF) | 2;
    return uint8_t((t * (t ^ 1)) >> 8);
}

uint16_t Varkel::swap16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

uint32_t Varkel::swap32(uint32_t v) {
    return (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24);
}

uint64_t Varkel::swap64(uint64_t v) {
    return uint64_t(swap32(uint32_t(v))) << 32 | swap32(uint32_t(v >> 32));
}

}  // namespace varkel

extern "C" const char *varkel_version(void) { return VARKEL_VERSION; }

bool varkel::Varkel::has_password() const { return password != nullptr; }

extern "C" const char *varkel_result_text(int32_t code) {
    switch (code) {
    case ZIP_OK: return "success";
    case ZIP_MORE: return "more input needed";
    case ZIP_ERR_FAILED: return "operation failed";
    case ZIP_ERR_NOMEM: return "out of memory";
    case ZIP_ERR_OPEN: return "cannot open or read the file";
    case ZIP_ERR_WRITE: return "cannot write the archive";
    case ZIP_ERR_FORMAT: return "not in a form this reader accepts";
    case ZIP_ERR_EXTRA: return "malformed extra field";
    case ZIP_ERR_CRC: return "CRC-32 mismatch";
    case ZIP_ERR_TRUNCATED: return "the archive ends too early";
    case ZIP_ERR_PASSWORD: return "encrypted, and no password or a wrong one";
    case ZIP_ERR_METHOD: return "compressed with a method this library does not read";
    default: return "unknown result code";
    }
}
