// Reading the computer name: the macOS configuration tool, or the machine-info file of systemd
// systems.
#include "platform/computer_name.h"

#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "platform/internal/computer_name.h"
#include "platform/process.h"

namespace quillsafe::platform {

namespace {

// shellValue undoes the quoting of one shell-style assignment value: bare text (a backslash
// keeps the next character), '...' literally, "..." with backslash escapes of " \ $ and `.
// Trailing white space of bare text is dropped.
std::string shellValue(std::string_view raw) {
  std::string out;
  std::size_t keep = 0;  // length of out that is not trailing bare white space
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\'') {
      const std::size_t end = raw.find('\'', i + 1);
      const std::size_t stop = end == std::string_view::npos ? raw.size() : end;
      out.append(raw.substr(i + 1, stop - i - 1));
      keep = out.size();
      i = stop == raw.size() ? stop : stop + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < raw.size() && raw[i] != '"') {
        if (raw[i] == '\\' && i + 1 < raw.size() &&
            std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
          ++i;
        }
        out += raw[i++];
      }
      keep = out.size();
      if (i < raw.size()) ++i;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out += raw[i + 1];
      keep = out.size();
      i += 2;
      continue;
    }
    out += c;
    if (c != ' ' && c != '\t' && c != '\r') keep = out.size();
    ++i;
  }
  out.resize(keep);
  return out;
}

}  // namespace

std::string computerNameFromTool(const std::string& program, std::chrono::milliseconds timeout) {
  ProcessSpec spec;
  spec.argv = {program, "--get", "ComputerName"};
  spec.captureStdout = true;
  spec.captureStderr = true;  // kept off the user's terminal
  spec.stdinText = "";
  spec.timeout = timeout;
  Result<ProcessResult> run = RunProcess(spec);
  if (!run || run->timedOut || run->signaled || run->exitStatus != 0) return "";
  return run->stdoutText;
}

std::string parseMachineInfoPrettyHostname(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_HOSTNAME";
  std::string found;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpace(line.substr(0, eq)) != kKey) continue;
    found = shellValue(TrimSpace(line.substr(eq + 1)));
  }
  return found;
}

std::string prettyHostnameFromMachineInfo(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return "";
  return parseMachineInfoPrettyHostname(*text);
}

std::string ComputerName() {
#ifdef __APPLE__
  return computerNameFromTool(std::string(kComputerNameTool), kComputerNameTimeout);
#else
  return prettyHostnameFromMachineInfo(std::string(kMachineInfoPath));
#endif
}

}  // namespace quillsafe::platform
