// The lines of a checkout's .gitattributes that hand the store's records to this program's own
// git drivers: a readable diff for every record, and a merge that never mixes two signed
// versions of one record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillsafe::layout {

inline constexpr std::string_view kGitAttributesFile = ".gitattributes";
// The driver name used in the attributes and in the repository's configuration.
inline constexpr std::string_view kGitDriverName = "quillsafe";

// GitAttributeLines are the attribute lines, relative to the project root (where the
// .gitattributes file that holds them lies).
std::vector<std::string> GitAttributeLines();

// AddGitAttributeLines returns existing with every attribute line it lacks appended (after a
// comment line saying what they are for); changed tells whether anything was added. Lines the
// user wrote are kept as they are.
std::string AddGitAttributeLines(std::string_view existing, bool& changed);

}  // namespace quillsafe::layout
