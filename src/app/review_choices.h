// A finding offered to the user by the review and scan suppress commands.
#pragma once

#include <cstdint>
#include <string>

namespace quillsafe::app {

// What picking the finding fills into the suppression, with the texts of its menu option.
struct SuppressionChoice {
  std::string source;
  std::string code;
  std::string environment;
  std::string key;
  std::string path;
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::string kind;
  std::string fingerprint;
  std::string label;
  std::string description;
};

}  // namespace quillsafe::app
