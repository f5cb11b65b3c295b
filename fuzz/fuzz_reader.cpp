// The reader on arbitrary input. The first four bytes choose the chunking,
// the password with the delivery mode and the directory check, and a
// refusal; the rest is the archive. Every callback and result is checked as
// it comes (see CheckedReader); reading the same archive whole must tell the
// same story as reading it in chunks, and the other delivery modes and the
// directory check must tell the same story as one byte per call.
#include <cstddef>
#include <cstdint>

#include "alloc_hooks.h"
#include "fuzz_support.h"

namespace {

const char *password_for(uint8_t b) {
    static const char *const kPasswords[] = {nullptr, "", "secret", "wrong"};
    return kPasswords[b & 3];
}

// Bits 2-3 of the password byte: bytes, runs, names only (3 is bytes too);
// bit 4: the central directory check; bit 5: names in UTF-8.
vfuzz::ReadMode mode_for(uint8_t b) {
    vfuzz::ReadMode mode;
    unsigned delivery = (b >> 2) & 3;
    mode.delivery = delivery == 1 ? vfuzz::ReadMode::Runs
                    : delivery == 2 ? vfuzz::ReadMode::NamesOnly
                                    : vfuzz::ReadMode::Bytes;
    mode.check_directory = (b & 0x10) != 0;
    mode.utf8_names = (b & 0x20) != 0;
    return mode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vfuzz::Cursor in(data, size);
    vfuzz::Chunking chunking = vfuzz::Chunking::from_byte(in.byte());
    uint8_t setup = in.byte();
    const char *password = password_for(setup);
    vfuzz::ReadMode mode = mode_for(setup);
    uint8_t how = in.byte();
    vfuzz::Refusal refusal = vfuzz::Refusal::from_bytes(how, in.byte());
    vfuzz::Bytes archive = in.rest();

    varkel_support::alloc_reset();
    varkel_support::alloc_track_start();
    vfuzz::ReadOutcome chunked = vfuzz::read_checked(archive, chunking, password, refusal, mode);
    // Runs lie within chunks, so which run a refusal of the n-th call hits
    // depends on the chunking; without that refusal the story must not.
    bool chunking_decides = mode.delivery == vfuzz::ReadMode::Runs && refusal.at == vfuzz::Refusal::Data;
    if (!chunking.whole() && !chunking_decides) {
        vfuzz::ReadOutcome whole = vfuzz::read_checked(archive, vfuzz::Chunking(), password, refusal, mode);
        FUZZ_CHECK(whole.entries == chunked.entries);
        FUZZ_CHECK(whole.first_failure == chunked.first_failure);
        FUZZ_CHECK(whole.close == chunked.close);
    }

    // The other ways of reading, without a refusal, against one byte per call,
    // with names in UTF-8 or not as chosen.
    vfuzz::ReadMode base;
    base.utf8_names = mode.utf8_names;
    vfuzz::ReadOutcome bytes = vfuzz::read_checked(archive, chunking, password, vfuzz::Refusal(), base);
    vfuzz::ReadMode others[3] = {base, base, base};
    others[0].delivery = vfuzz::ReadMode::Runs;
    others[1].delivery = vfuzz::ReadMode::NamesOnly;
    others[2].check_directory = true;
    for (const vfuzz::ReadMode &other : others)
        vfuzz::check_same_story(bytes, vfuzz::read_checked(archive, chunking, password, vfuzz::Refusal(), other),
                                other);
    varkel_support::alloc_reset();
    return 0;
}
