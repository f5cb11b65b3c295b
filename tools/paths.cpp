#include "paths.h"

#include <cstdint>

namespace cli {

PathParts split_path(const std::string &path) {
    PathParts parts;
    parts.absolute = path.compare(0, 1, "/") == 0;
    parts.leading_dot = path.compare(0, 2, "./") == 0;
    parts.trailing_slash = !path.empty() && path.back() == '/';
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (part == "..") {
            parts.has_dotdot = true;
            if (parts.components.empty()) ++parts.leading_dotdots;
            else parts.inner_dotdot = true;
        } else if (!part.empty() && part != ".") {
            parts.components.push_back(part);
        }
        at = slash + 1;
    }
    return parts;
}

std::string join_path(const std::vector<std::string> &components, size_t count) {
    std::string joined;
    for (size_t i = 0; i < count && i < components.size(); ++i) {
        if (i != 0) joined += '/';
        joined += components[i];
    }
    return joined;
}

size_t utf8_sequence_length(const unsigned char *p, size_t left) {
    unsigned char lead = p[0];
    size_t length;
    uint32_t min, code;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, min = 0x80, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, min = 0x800, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, min = 0x10000, code = lead & 0x07;
    else return 0;
    if (left < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool is_c1_control(const unsigned char *p, size_t left) { return left >= 2 && p[0] == 0xC2 && p[1] <= 0x9F; }

bool is_valid_utf8(const std::string &text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t left = text.size();
    while (left != 0) {
        size_t length = utf8_sequence_length(p, left);
        if (length == 0) return false;
        p += length;
        left -= length;
    }
    return true;
}

}  // namespace cli
