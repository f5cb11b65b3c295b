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

bool is_valid_utf8(const std::string &text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p != end) {
        unsigned char lead = *p++;
        if (lead < 0x80) continue;
        size_t more;
        uint32_t code, min;
        if (lead >= 0xC2 && lead <= 0xDF) more = 1, min = 0x80, code = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) more = 2, min = 0x800, code = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) more = 3, min = 0x10000, code = lead & 0x07;
        else return false;
        if (size_t(end - p) < more) return false;
        for (; more != 0; --more, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            code = code << 6 | (*p & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    }
    return true;
}

}  // namespace cli
