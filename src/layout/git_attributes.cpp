#include "layout/git_attributes.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quillsafe::layout {

namespace {

constexpr std::string_view kComment =
    "# quillsafe: readable diffs of the store, and signed records are never merged line by line";

}  // namespace

std::vector<std::string> GitAttributeLines() {
  // Every file of the store is a signed record, and a record put together from two versions
  // carries neither one's signature: no kind is left to git's line merge.
  return {fmt::format(".quillsafe/**/*.json diff={0} merge={0}", kGitDriverName)};
}

std::string AddGitAttributeLines(std::string_view existing, bool& changed) {
  std::vector<std::string_view> present;
  std::string_view rest = existing;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    present.push_back(TrimSpace(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  std::string out(existing);
  changed = false;
  for (const std::string& line : GitAttributeLines()) {
    bool found = false;
    for (std::string_view have : present) {
      if (have == line) found = true;
    }
    if (found) continue;
    if (!changed) {
      if (!out.empty() && out.back() != '\n') out += '\n';
      if (!out.empty()) out += '\n';
      out += kComment;
      out += '\n';
      changed = true;
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace quillsafe::layout
