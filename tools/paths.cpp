#include "paths.h"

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
        if (part == "..") parts.has_dotdot = true;
        else if (!part.empty() && part != ".") parts.components.push_back(part);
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

}  // namespace cli
