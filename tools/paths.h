// Entry names and paths as lists of components.
#ifndef VARKEL_TOOL_PATHS_H
#define VARKEL_TOOL_PATHS_H

#include <cstddef>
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
    bool inner_dotdot = false;   // had a ".." after a named component ("a/../b")
    size_t leading_dotdots = 0;  // ".." components before every named one ("../../a")
    bool trailing_slash = false; // ended in "/"
};

PathParts split_path(const std::string &path);
std::string join_path(const std::vector<std::string> &components, size_t count);

// The length of the well-formed UTF-8 sequence at `p` (of `left` bytes, at
// least 1), or 0 for a malformed one: no overlong forms, surrogates or code
// points beyond U+10FFFF.
size_t utf8_sequence_length(const unsigned char *p, size_t left);

// Whether `p` (of `left` bytes) begins with a C1 control character
// (U+0080 to U+009F) in UTF-8, as dangerous on a terminal as a C0 one.
bool is_c1_control(const unsigned char *p, size_t left);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool is_valid_utf8(const std::string &text);

}  // namespace cli

#endif
