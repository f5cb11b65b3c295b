// String helpers of the platform layer.
#include "support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" int cstr_asprintf(char **result, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) return -1;
    char *text = static_cast<char *>(VK_MALLOC(static_cast<size_t>(length) + 1));
    if (text == nullptr) return -1;
    va_start(args, format);
    std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    *result = text;
    return length;
}

extern "C" int cstr_ends_with(const char *string, const char *suffix) {
    size_t length = std::strlen(string);
    size_t suffix_length = std::strlen(suffix);
    return suffix_length <= length &&
           std::memcmp(string + length - suffix_length, suffix, suffix_length) == 0;
}
