#include "floor_deliver.h"

#include "support.h"

uint32_t floor_deliver(varkel::VarkelUnzip &sink, const uint8_t *bytes, size_t count, uint32_t crc) {
    for (size_t i = 0; i < count; ++i) sink.file_data(bytes + i, 1);
    CRC32_UpdateBytes(&crc, bytes, count);
    return crc;
}

uint32_t floor_deliver_run(varkel::VarkelUnzip &sink, const uint8_t *bytes, size_t count, uint32_t crc) {
    CRC32_UpdateBytes(&crc, bytes, count);
    sink.file_data(bytes, uint32_t(count));
    return crc;
}
