// The default device label.
#include "app/device_name.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "platform/computer_name.h"

namespace quillsafe::app {

namespace {

// hostName is the operating system's host name, or empty when it cannot be read.
std::string hostName() {
  std::array<char, 256> buffer{};
  // One byte less than the buffer goes to gethostname and the last byte is set to NUL below, so
  // the result stays terminated even when a long name is truncated.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return "";
  buffer.back() = '\0';
  return std::string(buffer.data());
}

}  // namespace

// Example: " MacBook.LOCAL " trims to "MacBook.LOCAL", loses the suffix and gives "MacBook";
// ".local" alone is not longer than the suffix and stays as it is. The second trim removes space
// left before the suffix, as in "Box .local".
std::string normalizeDefaultDeviceName(std::string_view name) {
  std::string text(name);
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  std::string_view trimmed = TrimSpace(text);
  constexpr std::string_view kSuffix = ".local";
  if (trimmed.size() > kSuffix.size() &&
      ToLowerASCII(trimmed.substr(trimmed.size() - kSuffix.size())) == kSuffix) {
    trimmed.remove_suffix(kSuffix.size());
  }
  return std::string(TrimSpace(trimmed));
}

std::string firstDeviceName(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::string name = normalizeDefaultDeviceName(candidate);
    if (!name.empty()) return name;
  }
  return std::string(kFallbackDeviceName);
}

std::string defaultDeviceName() {
  return firstDeviceName({platform::ComputerName(), hostName()});
}

}  // namespace quillsafe::app
