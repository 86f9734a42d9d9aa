/*
 * Thin wrappers over file streams and stat for tests that inspect what a child left behind. None
 * of them reports an error: a failure shows up as empty content, false or 0, and a failed write is
 * silent.
 */
#include "testing/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>

namespace quillsafe::testutil {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// lstat does not follow links, so a dangling symbolic link still counts as present.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Unlike Exists, this follows links; the mask keeps only the read, write and execute bits.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::set<std::string> HiddenEntries(const std::string& dir) {
  std::set<std::string> found;
  // The iteration still descends into .git, so its contents are skipped by path and the directory
  // itself by name.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') && name != ".git" &&
        entry.path().string().find("/.git/") == std::string::npos) {
      found.insert(entry.path().string());
    }
  }
  return found;
}

}  // namespace quillsafe::testutil
