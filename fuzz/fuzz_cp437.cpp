// The UTF-8 to CP437 conversion on arbitrary bytes: never longer than its
// input, never writing past it, and keeping the input's ASCII characters,
// in order, untouched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support.h"

namespace {

const char kFallback = '_';

// The ASCII characters of a string other than the fallback, in order: the
// conversion must keep exactly these.
std::string ascii_skeleton(const char *s) {
    std::string out;
    for (; *s != 0; ++s)
        if (static_cast<unsigned char>(*s) < 0x80 && *s != kFallback) out.push_back(*s);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The conversion works on C strings: the input ends at its first NUL.
    size_t input_length = strnlen(reinterpret_cast<const char *>(data), size);
    std::string input(reinterpret_cast<const char *>(data), input_length);
    // Exactly as large as the string, so that a write past it is caught.
    std::vector<char> buffer(input.c_str(), input.c_str() + input_length + 1);
    ConvertStringFromUTF8ToCP437_With_Fallback(buffer.data(), kFallback);
    std::string converted(buffer.data());

    FUZZ_CHECK(converted.size() <= input.size());
    FUZZ_CHECK(ascii_skeleton(converted.c_str()) == ascii_skeleton(input.c_str()));
    bool all_ascii = true;
    for (unsigned char c : input) all_ascii = all_ascii && c < 0x80;
    if (all_ascii) FUZZ_CHECK(converted == input);
    return 0;
}
