// The hygiene policy file, .quillsafe/hygiene.yaml: how often variables must be rotated, per key
// for the whole project or for one environment. A small YAML subset read line by line, so that
// hand edits never make a read fail, and written back in one fixed layout.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/streams.h"

namespace quillsafe::hygiene {

// The longest line a policy file may hold, without its line end.
inline constexpr std::size_t kMaxPolicyLineLength = 64 * 1024;

inline constexpr std::string_view kSourceProject = "project";
inline constexpr std::string_view kSourceEnvironment = "environment";

// A rule is in force only with more than zero days; a key whose day line was missing or
// invalid is read with zero days.
struct RotationRule {
  std::int64_t RotationAfterDays = 0;
};

struct EnvironmentRotationPolicy {
  std::map<std::string, RotationRule> Keys;
};

// An absent mapping and an empty one mean the same: no rules.
struct RotationPolicy {
  std::map<std::string, RotationRule> Keys;  // project rules
  std::map<std::string, EnvironmentRotationPolicy> Environments;
};

// The rule that applies to one key in one environment; Applies is false (Days 0, Source empty)
// when neither the environment nor the project has a rule in force.
struct ResolvedRotationRule {
  std::int64_t Days = 0;
  std::string Source;  // kSourceEnvironment or kSourceProject
  bool Applies = false;
};

// PolicyPath is the policy file of the project at root.
std::string PolicyPath(std::string_view root);

// LoadPolicy reads the policy file of the project at root; a missing file is an empty policy.
// Errors: the file cannot be examined or read (a directory among them), a line that is too long.
Result<RotationPolicy> LoadPolicy(std::string_view root);

// ParseFile and Parse read a policy. Malformed lines never fail a read; only reading does, and
// a line longer than kMaxPolicyLineLength ("<name>: line <n> is longer than 65536 bytes").
Result<RotationPolicy> ParseFile(const std::string& path);
Result<RotationPolicy> Parse(Input& in, std::string_view name = "hygiene policy");
// ParseText is Parse over text in memory.
Result<RotationPolicy> ParseText(std::string_view text, std::string_view name = "hygiene policy");

// Prune removes every rule not in force and every environment left without rules.
void Prune(RotationPolicy& policy);

// Format prunes policy and returns the file text: empty when no rule remains, otherwise the
// fixed layout with keys and environments in byte order. A key or environment name that no
// written form would read back as itself (one holding a line break) is an error.
Result<std::string> Format(RotationPolicy& policy);

// WriteFile prunes policy and replaces the file at path with Format's text (0644, through a
// temporary file and a rename; the directory is made 0755 with its parents). Refused, with
// nothing written: any symbolic link from the file up to its .quillsafe directory ("refusing
// to write hygiene policy through symlinked path <path>"), and an element that cannot be
// examined. A policy without rules is written as an empty file.
Error WriteFile(const std::string& path, RotationPolicy& policy);

// RemoveProjectRotationRule and RemoveEnvironmentRotationRule remove a rule and prune the
// policy; false when there was no such rule (nothing changes then).
bool RemoveProjectRotationRule(RotationPolicy& policy, std::string_view key);
bool RemoveEnvironmentRotationRule(RotationPolicy& policy, std::string_view environment,
                                   std::string_view key);

// ResolveRotationRule: the environment's rule in force for the key, else the project's.
ResolvedRotationRule ResolveRotationRule(const RotationPolicy& policy, std::string_view environment,
                                         std::string_view key);

// yamlScalar is the written form of a key or environment name; readScalar reads one back
// (trimmed, one pair of matching outer quotes removed, no escapes). yamlScalar fails for a
// text that no form reads back as itself.
Result<std::string> yamlScalar(std::string_view text);
std::string readScalar(std::string_view text);

}  // namespace quillsafe::hygiene
