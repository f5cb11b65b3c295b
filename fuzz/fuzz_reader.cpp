// The reader on arbitrary input. The first four bytes choose the chunking,
// the password and a refusal; the rest is the archive. Every callback and
// result is checked as it comes (see CheckedReader), and reading the same
// archive whole must tell the same story as reading it in chunks.
#include <cstddef>
#include <cstdint>

#include "alloc_hooks.h"
#include "fuzz_support.h"

namespace {

const char *password_for(uint8_t b) {
    static const char *const kPasswords[] = {nullptr, "", "secret", "wrong"};
    return kPasswords[b & 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vfuzz::Cursor in(data, size);
    vfuzz::Chunking chunking = vfuzz::Chunking::from_byte(in.byte());
    const char *password = password_for(in.byte());
    uint8_t how = in.byte();
    vfuzz::Refusal refusal = vfuzz::Refusal::from_bytes(how, in.byte());
    vfuzz::Bytes archive = in.rest();

    varkel_support::alloc_reset();
    varkel_support::alloc_track_start();
    vfuzz::ReadOutcome chunked = vfuzz::read_checked(archive, chunking, password, refusal);
    if (!chunking.whole()) {
        vfuzz::ReadOutcome whole = vfuzz::read_checked(archive, vfuzz::Chunking(), password, refusal);
        FUZZ_CHECK(whole.entries == chunked.entries);
        FUZZ_CHECK(whole.first_failure == chunked.first_failure);
        FUZZ_CHECK(whole.close == chunked.close);
    }
    varkel_support::alloc_reset();
    return 0;
}
