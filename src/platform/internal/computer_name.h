// The two ways of reading the computer name, with their sources as parameters so that tests
// can point them at a fake tool or a scratch file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillsafe::platform {

inline constexpr std::string_view kComputerNameTool = "/usr/sbin/scutil";
inline constexpr std::string_view kMachineInfoPath = "/etc/machine-info";
inline constexpr std::chrono::milliseconds kComputerNameTimeout{500};

// computerNameFromTool runs `<program> --get ComputerName` and returns its standard output;
// empty when it cannot start, exits non-zero, is killed or outlives timeout.
std::string computerNameFromTool(const std::string& program, std::chrono::milliseconds timeout);

// parseMachineInfoPrettyHostname returns the value of the last PRETTY_HOSTNAME assignment of a
// machine-info text (shell-style KEY=value lines, the value bare, single- or double-quoted);
// empty when there is none.
std::string parseMachineInfoPrettyHostname(std::string_view text);

// prettyHostnameFromMachineInfo reads the file at path; empty when it cannot be read.
std::string prettyHostnameFromMachineInfo(const std::string& path);

}  // namespace quillsafe::platform
