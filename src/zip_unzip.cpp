// The streaming reader (placeholder until the state machine lands).
#include "varkel.h"

namespace varkel {
VarkelUnzip::VarkelUnzip()
    : input_head(nullptr), input_tail(nullptr), state(STATE_START), error(ZIP_OK), filename(nullptr),
      crc(0), remaining(0), compressed_size(0), in_callback(false) {}
VarkelUnzip::~VarkelUnzip() {}
int32_t VarkelUnzip::data(const void *, uint32_t) { return ZIP_ERR_FAILED; }
int32_t VarkelUnzip::close() { return ZIP_ERR_FAILED; }
}  // namespace varkel
