// Entry names and paths as lists of components.
#ifndef VARKEL_TOOL_PATHS_H
#define VARKEL_TOOL_PATHS_H

#include <string>
#include <vector>

namespace cli {

// A name split at its slashes. Empty and "." components are dropped (so
// "a//b" and "./a/b" give a, b); ".." is kept out and noted.
struct PathParts {
    std::vector<std::string> components;
    bool absolute = false;       // began with "/"
    bool leading_dot = false;    // began with "./"
    bool has_dotdot = false;     // had a ".." component
    bool trailing_slash = false; // ended in "/"
};

PathParts split_path(const std::string &path);
std::string join_path(const std::vector<std::string> &components, size_t count);

}  // namespace cli

#endif
