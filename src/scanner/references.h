// Environment variable references in source text: a table of language patterns applied line by
// line, the categories files fall into by their path, and a walk of the whole working tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillsafe::scanner {

// FileCategory values.
inline constexpr std::string_view kCategoryEnvExample = "env_example";
inline constexpr std::string_view kCategoryPlaintextEnv = "plaintext_env";
inline constexpr std::string_view kCategoryQuillsafe = "quillsafe";
inline constexpr std::string_view kCategoryDeployScript = "deploy_script";
inline constexpr std::string_view kCategoryConfig = "config";
inline constexpr std::string_view kCategoryAppCode = "app_code";
inline constexpr std::string_view kCategoryOther = "other";

using FileCategory = std::string;

struct ChangedFile {
  std::string Path;    // relative to the project root, "/"-separated
  std::string Status;  // added, copied, deleted, renamed, modified; present for a full walk
  FileCategory Category;
};

struct ChangedLine {
  std::string Path;
  std::int64_t Line = 0;  // 1-based
  std::string Text;       // without its line end
};

struct Reference {
  std::string Key;
  std::string Path;
  std::int64_t Line = 0;
  std::string Pattern;   // the name of the pattern that found it
  bool Default = false;  // the code passes a fallback value
};

// classifyChangedFile returns the category of a project-relative path.
FileCategory classifyChangedFile(std::string_view path);

// findChangedReferences returns the references in the lines, sorted by key, path and line,
// each (path, line, key, pattern, default) once; files only supply each path's category.
std::vector<Reference> findChangedReferences(const std::vector<ChangedLine>& lines,
                                             const std::vector<ChangedFile>& files);

// ScanReferences returns the sorted references of every configuration, application code and
// deploy script file of the tree at root (empty: the working directory), skipping .git,
// node_modules, vendor, dist, build, .quillsafe and the extra ignore patterns. Fails only when
// the root cannot be made absolute or a directory cannot be listed.
Result<std::vector<Reference>> ScanReferences(std::string_view root,
                                              const std::vector<std::string>& extraIgnore);

// readAddedFileLines reads root/rel as numbered lines into lines. A file over 1 MiB, one with a
// zero byte and one that is not a regular file give no lines and no error. Errors: the file
// cannot be examined or read; a line of 64 KiB or more (lines holds the ones before it).
Error readAddedFileLines(std::string_view root, std::string_view rel,
                         std::vector<ChangedLine>& lines);

}  // namespace quillsafe::scanner
