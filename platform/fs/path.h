#pragma once

#include <string>
#include <string_view>

// Lexical handling of "/"-separated paths, with the rules of Go's path
// package, so that every file-system layer agrees on what a name means.
namespace nuvra::fs {

// The shortest equivalent path: repeated "/" collapsed, "." elements dropped,
// ".." resolved against the element before it (never above a leading "/"),
// a trailing "/" dropped. The empty path gives ".".
std::string Clean(std::string_view path);

// The elements joined with "/" and cleaned; empty elements are ignored, and
// no element at all gives "".
std::string Join(std::string_view a, std::string_view b);

// The last element (trailing "/" removed first); "" gives ".", all slashes
// give "/".
std::string Base(std::string_view path);

// Everything but the last element, cleaned.
std::string Dir(std::string_view path);

// Whether name is one plain file name that stays inside the directory it is
// joined to: not empty, not "." or "..", without "/" and without a NUL byte.
bool IsPlainFileName(std::string_view name);

}  // namespace nuvra::fs
