// Scratch directories and environment changes that undo themselves.
#pragma once

#include <optional>
#include <string>

namespace quillsafe::testutil {

// TempDir is a fresh directory under the system temporary directory, removed with everything
// in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Join returns Path() + "/" + name.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// ScopedEnv sets (or, with nullopt, unsets) one environment variable of this process and
// restores the previous state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace quillsafe::testutil
