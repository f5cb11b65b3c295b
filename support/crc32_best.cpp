// Chooses the fastest CRC-32 path this machine offers. For now the portable
// path; hardware paths plug in here.
#include "crc32_impl.h"

namespace varkel_support {

uint32_t crc32_best(uint32_t state, const uint8_t *bytes, size_t count) {
    return crc32_slice16(state, bytes, count);
}

}  // namespace varkel_support
