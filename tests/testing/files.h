// Small file helpers for tests that inspect what a child process left on disk.
#pragma once

#include <set>
#include <string>

namespace quillsafe::testutil {

// ReadAll returns the file's bytes; empty when it cannot be read.
std::string ReadAll(const std::string& path);

// WriteText replaces the file's content with text, creating it when missing.
void WriteText(const std::string& path, const std::string& text);

// Exists tells whether anything, a dangling symbolic link included, is at path.
bool Exists(const std::string& path);

// ModeOf returns the permission bits of what path resolves to; 0 when it cannot be read.
unsigned ModeOf(const std::string& path);

// HiddenEntries lists every entry below dir whose name starts with a dot (temporary files and
// staged trees are hidden), by path, leaving git's own directory out.
std::set<std::string> HiddenEntries(const std::string& dir);

}  // namespace quillsafe::testutil
