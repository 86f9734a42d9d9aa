/*
 * Shared helpers for commands: device labels, flag and help-word tests, parsing of counts, age
 * thresholds and stored RFC 3339 times, shell quoting, and Runner methods that take a given value
 * or ask for one. The Runner selectors share an order: a non-empty given value wins as it is, a
 * non-interactive run gets an error naming the flag (or a default), and only then is a prompt
 * shown; the environment selectors also take a lone candidate without asking. Age thresholds try
 * days first and fall back to h/m/s units. Stored times are parsed to epoch seconds and shown in
 * local time, falling back to the stored text on any failure.
 */
#include "app/helpers.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/output.h"
#include "app/runner.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "layout/paths.h"
#include "prompt/session.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Device ids longer than this are cut in labels to this many bytes plus "...", so a 40-byte id
// shows its first 18 bytes.
constexpr std::size_t kShortIdBytes = 18;

// Nanoseconds a threshold may hold; a larger one would not fit the clock's range.
constexpr long double kMaxThresholdNanos = 9.2e18L;

// readDecimal reads digits with an optional fraction ("1", "1.5", ".5", "2.") at pos and
// advances it; false when there is no digit at all.
bool readDecimal(std::string_view text, std::size_t& pos, long double& out) {
  long double value = 0;
  long double scale = 1;
  bool digits = false;
  bool fraction = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    // Only the first dot opens the fraction; a second dot is a non-digit and ends the number, so
    // "1.2.3" reads 1.2 and leaves pos on the second dot.
    if (c == '.' && !fraction) {
      fraction = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    digits = true;
    if (fraction) {
      // Each fraction digit lands at a tenfold smaller scale: "1.25" is 1 + 2*0.1 + 5*0.01.
      scale /= 10;
      value += (c - '0') * scale;
    } else {
      value = value * 10 + (c - '0');
    }
  }
  out = value;
  // A lone "." advances pos yet returns false, since no digit was seen.
  return digits;
}

// parseClockDuration reads a signed sequence of number-and-unit pairs with the units h, m and
// s ("72h", "1h30m", "1.5h"); nothing when the text has another form or does not fit.
std::optional<std::chrono::nanoseconds> parseClockDuration(std::string_view text) {
  std::size_t pos = 0;
  long double sign = 1;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    if (text[pos] == '-') sign = -1;
    ++pos;
  }
  // Empty text or a bare sign is no duration.
  if (pos == text.size()) return std::nullopt;
  long double total = 0;
  while (pos < text.size()) {
    long double number = 0;
    // Every number needs a unit after it, so "90" fails here when pos reaches the end.
    if (!readDecimal(text, pos, number) || pos == text.size()) return std::nullopt;
    long double unit = 0;
    switch (text[pos]) {
      case 'h':
        unit = 3600e9L;
        break;
      case 'm':
        unit = 60e9L;
        break;
      case 's':
        unit = 1e9L;
        break;
      default:
        return std::nullopt;
    }
    ++pos;
    // "1h30m" sums 1*3600e9 + 30*60e9 = 5.4e12 nanoseconds; 'm' is always minutes.
    total += number * unit;
    // The bound is checked after every pair, before the sign is applied, so the final cast to
    // int64 stays in range for either sign.
    if (total > kMaxThresholdNanos) return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(sign * total));
}

// Terminal-safe first, then trimmed, so text of only spaces or removed characters comes out empty.
std::string cleanText(std::string_view text) {
  return std::string(TrimSpace(terminalSafeText(text)));
}

// Exactly count ASCII digits from pos, with no sign; out is left untouched on failure.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// parseRFC3339 reads "2006-01-02T15:04:05Z07:00" with an optional fraction of a second and
// returns the instant in whole seconds since the epoch.
std::optional<std::int64_t> parseRFC3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // 20 characters is the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ"; every fixed position is
  // checked before any is read.
  if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  // Fraction digits are skipped rather than kept, since the result is whole seconds; a dot with no
  // digit after it fails.
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      ++pos;
    if (pos == start) return std::nullopt;
  }
  int offsetMinutes = 0;
  const std::string_view zone = text.substr(pos);
  // The remainder must be exactly "Z" or a "+HH:MM"/"-HH:MM" offset; any trailing text fails.
  if (zone != "Z") {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, oh) ||
        zone[3] != ':' || !readDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() rejects days a month lacks, such as the 30th of February; a leap second of 60 is
  // rejected too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is taken off the minutes to reach UTC: "T10:00:00+02:00" gives 0 - 120 minutes,
  // that is 08:00 UTC on the same day.
  return days * 86400 + hour * 3600 + (minute - offsetMinutes) * 60 +
         static_cast<std::int64_t>(second);
}

}  // namespace

// Gives "name (platform, id)", or "name (id)" when the platform is blank, with the name falling
// back to "Unnamed device".
std::string deviceLabel(const domain::DeviceRecord& device) {
  const std::string name = statusDeviceName(device);
  const std::string platform = cleanText(device.platform);
  std::string id = device.id;
  if (id.size() > kShortIdBytes) id = id.substr(0, kShortIdBytes) + "...";
  if (platform.empty()) return fmt::format("{} ({})", name, id);
  return fmt::format("{} ({}, {})", name, platform, id);
}

std::string statusDeviceName(const domain::DeviceRecord& device) {
  std::string name = cleanText(device.name);
  return name.empty() ? "Unnamed device" : name;
}

std::string statusDevicePlatform(const domain::DeviceRecord& device) {
  std::string platform = cleanText(device.platform);
  return platform.empty() ? "-" : platform;
}

bool isHelpWord(std::string_view word) {
  return word == "-h" || word == "help" || word == "--help";
}

// Matches "--name" and "-name", bare or with "=value"; each argument is tested on its own,
// whatever its position.
bool hasFlag(const cli::Args& args, std::string_view name) {
  const std::string two = "--" + std::string(name);
  const std::string one = "-" + std::string(name);
  for (const std::string& arg : args) {
    if (arg == two || arg == one || arg.starts_with(two + "=") || arg.starts_with(one + "=")) {
      return true;
    }
  }
  return false;
}

// Returns def for empty, non-numeric, partly numeric ("12abc"), out-of-range or negative text; "0"
// gives 0.
int parsePositiveInt(std::string_view text, int def) {
  if (text.empty()) return def;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return def;
  return value;
}

// Empty or "0" means no threshold. "1.5d" is 1.5 * 86400e9 = 1.296e14 ns; a bare integer such as
// "7" counts as days, not seconds; anything else must be h/m/s pairs. The text is lowercased
// first, so "2H" reads as two hours.
Result<std::chrono::nanoseconds> parseAgeThreshold(std::string_view text) {
  const std::string value = ToLowerASCII(TrimSpace(text));
  if (value.empty() || value == "0") return std::chrono::nanoseconds(0);
  constexpr long double kDayNanos = 86400e9L;
  if (value.ends_with('d')) {
    const std::string_view number(value.data(), value.size() - 1);
    double days = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), days);
    // A count that is not finite or leaves the clock's range is no age at all.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(days) || std::fabs(days * kDayNanos) > kMaxThresholdNanos) {
      return Errorf("invalid day duration {}", Quote(value));
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(days * kDayNanos));
  }
  // "1.5" stops before the dot, fails the end check and goes on to clock parsing, which rejects it
  // for lack of a unit.
  std::int64_t days = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
  if (ec == std::errc() && end == value.data() + value.size()) {
    if (std::fabs(static_cast<long double>(days) * kDayNanos) > kMaxThresholdNanos) {
      return Errorf("invalid day duration {}", Quote(value));
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(days * kDayNanos));
  }
  if (std::optional<std::chrono::nanoseconds> clock = parseClockDuration(value); clock) {
    return *clock;
  }
  return Errorf("invalid duration {}", Quote(value));
}

// The question decides the separator after trimming, but is printed as given.
void printPromptAnswer(Output& out, std::string_view question, std::string_view answer) {
  const std::string_view trimmed = TrimSpace(question);
  const std::string_view separator = trimmed.ends_with('?') ? " " : ": ";
  out << warn(question) << separator << success(answer) << '\n';
}

// Absolute paths are kept; any other path is taken relative to root.
std::string repoFilePath(std::string_view root, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return layout::JoinPath({root, path});
}

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s' and
// the shell reads the text as one word.
std::string shellQuote(std::string_view text) {
  return "'" + ReplaceAll(text, "'", "'\\''") + "'";
}

// Blank shows "-"; a failed parse, local-time conversion or format returns the stored text
// untrimmed. The output is a 12-hour clock with AM/PM and the zone abbreviation.
std::string historyTimeDisplay(std::string_view stored) {
  const std::string_view text = TrimSpace(stored);
  if (text.empty()) return "-";
  std::optional<std::int64_t> seconds = parseRFC3339(text);
  if (!seconds) return std::string(stored);
  const time_t t = static_cast<time_t>(*seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return std::string(stored);
  char buf[64];
  // strftime returns 0 when the result would not fit the buffer.
  const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %I:%M %p %Z", &local);
  if (n == 0) return std::string(stored);
  return std::string(buf, n);
}

std::string envListLastUpdatedDisplay(std::string_view stored) {
  return historyTimeDisplay(stored);
}

// ---- Runner helpers ----

namespace {

// Environment names come from the checkout's manifest: the menu shows them cleaned of control
// characters, and the choice maps back to the name itself.
std::vector<std::string> terminalSafeNames(const std::vector<std::string>& names) {
  std::vector<std::string> labels;
  labels.reserve(names.size());
  for (const std::string& name : names)
    labels.push_back(terminalSafeText(name));
  return labels;
}

// A choice maps back through the first label equal to it; a choice matching no label is returned
// unchanged.
Result<std::string> nameOfChoice(Result<std::string> choice, const std::vector<std::string>& names,
                                 const std::vector<std::string>& labels) {
  if (!choice) return choice;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == *choice) return names[i];
  }
  return choice;
}

}  // namespace

// A given name is returned as is, not looked up in the manifest; a lone environment is taken
// without a prompt even in a non-interactive run.
Result<std::string> Runner::selectEnvironmentWithLabel(std::string_view given,
                                                       std::string_view label,
                                                       std::string_view flagName,
                                                       const store::Repository& repo) {
  if (!given.empty()) return std::string(given);
  std::vector<std::string> names;
  for (const domain::Environment& env : repo.Environments())
    names.push_back(env.name);
  if (names.empty()) return Errorf("no environments are configured");
  if (names.size() == 1) return names[0];
  if (!Interactive()) return Errorf("pass --{} to select an environment", flagName);
  const std::vector<std::string> labels = terminalSafeNames(names);
  return nameOfChoice(prompts().SelectWithHelp(prompt::kHelpLine, label, labels, 0), names, labels);
}

// Like selectEnvironmentWithLabel over every environment but exclude; a given name is not compared
// with exclude.
Result<std::string> Runner::selectEnvironmentExcept(std::string_view given,
                                                    std::string_view exclude,
                                                    std::string_view label,
                                                    std::string_view flagName,
                                                    const store::Repository& repo) {
  if (!given.empty()) return std::string(given);
  std::vector<std::string> names;
  for (const domain::Environment& env : repo.Environments()) {
    if (env.name != exclude) names.push_back(env.name);
  }
  if (names.empty()) return Errorf("no other environments are configured");
  if (names.size() == 1) return names[0];
  if (!Interactive()) return Errorf("pass --{}", flagName);
  const std::vector<std::string> labels = terminalSafeNames(names);
  return nameOfChoice(prompts().SelectWithHelp(prompt::kHelpLine, label, labels, 0), names, labels);
}

Result<std::string> Runner::selectDevice(std::string_view given, const store::Repository& repo,
                                         const DeviceLister& listDevices) {
  if (!given.empty()) return std::string(given);
  if (!Interactive()) return Errorf("pass --device-id");
  Result<std::vector<domain::DeviceRecord>> devices = listDevices();
  if (!devices) return devices.Err();
  std::vector<std::string> labels;
  std::map<std::string, std::string> ids;
  for (const domain::DeviceRecord& device : *devices) {
    // The current device is left out only when there are others, so a lone device can still be
    // picked.
    if (device.id == repo.DeviceID() && devices->size() > 1) continue;
    std::string label = deviceLabel(device);
    // Two devices with one label: the later one in the store's order is the one chosen.
    if (ids.find(label) == ids.end()) labels.push_back(label);
    ids[label] = device.id;
  }
  if (labels.empty()) return Errorf("no devices are available");
  Result<std::string> chosen =
      prompts().SelectWithHelp(prompt::kHelpLine, "Select a device", labels, 0);
  if (!chosen) return chosen.Err();
  return ids[*chosen];
}

// The given value is trimmed and not checked against choices. The prompt starts on def, or on the
// first choice when def is absent; a non-interactive run falls back to def.
Result<std::string> Runner::selectChoice(std::string_view label,
                                         const std::vector<std::string>& choices,
                                         std::string_view given, std::string_view def,
                                         std::string_view flagName) {
  const std::string_view trimmed = TrimSpace(given);
  if (!trimmed.empty()) return std::string(trimmed);
  if (Interactive()) {
    int index = 0;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (choices[i] == def) {
        index = static_cast<int>(i);
        break;
      }
    }
    return prompts().SelectWithHelp(prompt::kHelpLine, label, choices, index);
  }
  if (!def.empty()) return std::string(def);
  return Errorf("pass --{}", flagName);
}

// A non-interactive run gets an empty answer rather than an error.
Result<std::string> Runner::askOptional(std::string_view question, std::string_view given) {
  const std::string_view trimmed = TrimSpace(given);
  if (!trimmed.empty()) return std::string(trimmed);
  if (!Interactive()) return std::string();
  return prompts().askHighlighted(question, "", true);
}

Result<std::string> Runner::askWithSpacing(std::string_view question, std::string_view given,
                                           std::string_view def, std::string_view flagName,
                                           bool spacing) {
  const std::string_view trimmed = TrimSpace(given);
  if (!trimmed.empty()) return std::string(trimmed);
  if (Interactive()) return prompts().askHighlighted(question, def, spacing);
  if (!def.empty()) return std::string(def);
  return Errorf("pass --{}", flagName);
}

// assumeYes skips the prompt even when interactive; the prompt itself defaults to no.
Result<bool> Runner::confirm(std::string_view question, bool assumeYes) {
  if (assumeYes) return true;
  if (!Interactive()) return Errorf("pass --assume-yes to confirm");
  return prompts().Confirm(question, false);
}

// Asks only when no reason was given, output is not JSON, the run is interactive and something
// changed; otherwise the trimmed given reason, possibly empty, is returned.
Result<std::string> Runner::maybePromptValueChangeReason(std::string_view reason, bool jsonOutput,
                                                         bool changed) {
  std::string trimmed(TrimSpace(reason));
  if (!trimmed.empty() || jsonOutput || !Interactive() || !changed) return trimmed;
  Result<std::string> answer = prompts().askPlain("Reason for this change", "");
  if (!answer) return answer.Err();
  return std::string(TrimSpace(*answer));
}

}  // namespace quillsafe::app
