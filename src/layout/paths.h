// Lexical path operations with the semantics of Go's path/filepath on a Unix system, so that
// every path the store builds or compares is cleaned the same way.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillsafe::layout {

// CleanPath returns the shortest lexically equivalent path: repeated slashes collapse, "."
// elements go, ".." elements remove the element before them (or stay at the start of a
// relative path; at the root they vanish). The empty path is ".".
std::string CleanPath(std::string_view path);

// JoinPath joins the non-empty elements with "/" and cleans the result; no elements, or only
// empty ones, give "".
std::string JoinPath(std::initializer_list<std::string_view> elements);

// AbsPath makes path absolute against the working directory and cleans it. Fails only when the
// working directory cannot be read.
Result<std::string> AbsPath(std::string_view path);

// RelPath returns a relative path that names target when joined to base, computed lexically
// after cleaning both. Fails ("Rel: can't make <target> relative to <base>") when one is
// absolute and the other is not, or when base would need to climb above its own start.
Result<std::string> RelPath(std::string_view base, std::string_view target);

// DirName is the cleaned path without its last element ("." when there is none, "/" at the
// root); BaseName is the last element ("/" for the root, "." for the empty path).
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// RealPath resolves every symbolic link of an existing path (realpath(3)). The error names the
// path: "lstat <path>: no such file or directory".
Result<std::string> RealPath(const std::string& path);

}  // namespace quillsafe::layout
