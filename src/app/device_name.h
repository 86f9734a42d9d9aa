// The device label offered when this machine joins a project: the computer's own name, else
// its host name, else a fixed fallback.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillsafe::app {

inline constexpr std::string_view kFallbackDeviceName = "Local device";

// normalizeDefaultDeviceName removes NUL characters, trims white space, drops a final ".local"
// (any case) when the text is longer than six characters, and trims again.
std::string normalizeDefaultDeviceName(std::string_view name);

// firstDeviceName is the first candidate that is not empty once normalised, else the fallback.
std::string firstDeviceName(const std::vector<std::string>& candidates);

// defaultDeviceName tries the computer name, then the host name.
std::string defaultDeviceName();

}  // namespace quillsafe::app
