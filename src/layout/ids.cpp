/*
 * Makes random identifiers from the security module's random bytes and turns events, keys and ids
 * into store file names. Event names come either from a clock time or, through parseTimestamp,
 * from an event's stored RFC 3339 text, which is reduced to a whole UTC second before the same
 * formatter runs. Key hashes and id file names come from the fingerprint and URL-safe base64
 * helpers. No state is kept between calls.
 */
#include "layout/ids.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/quote.h"
#include "security/primitives.h"

namespace quillsafe::layout {
namespace {

using std::chrono::system_clock;

// Each random byte becomes two hexadecimal digits, so randomHex(16) gives 32; a failing random
// source is passed on as the error.
Result<std::string> randomHex(std::size_t count) {
  Result<security::SecretBytes> bytes = security::RandomBytes(count);
  if (!bytes) return bytes.Err();
  return EncodeHex(bytes->view());
}

// Reads exactly width decimal digits at text[pos] into out.
bool readDigits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  for (std::size_t i = pos; i < pos + width; ++i) {
    // Digits are checked byte by byte first because std::from_chars for int also takes a leading
    // minus sign, so "-123" must be refused here.
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + width, out);
  return ec == std::errc() && end == text.data() + pos + width;
}

// Parses an RFC 3339 time, "2026-01-01T09:30:00.123Z" or with a "+hh:mm"/"-hh:mm" offset, to
// the whole second (the file name has no finer part).
Result<system_clock::time_point> parseTimestamp(std::string_view text) {
  auto invalid = [&] { return Errorf("invalid event time {}", Quote(text)); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The year is read before the length test, but every later index is below 20, so the size check
  // guards them all; 20 is the shortest accepted form, 19 characters of date and time and a "Z".
  if (!readDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return invalid();
  }
  std::size_t pos = 19;
  // Fraction digits are skipped, not kept, so ".123" and ".9" give the same second; a dot with no
  // digit after it is refused.
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      ++pos;
    if (pos == start) return invalid();
  }
  int offsetMinutes = 0;
  std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, oh) ||
        zone[3] != ':' || !readDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return invalid();
    }
    // The offset is subtracted below to reach UTC: "10:30:00+02:00" gives offsetMinutes 120 and
    // 08:30 UTC, while a negative offset moves the time later.
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days a month lacks, such as a 30th of February, and second > 59 refuses a
  // leap second 60.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalid();
  return system_clock::time_point(std::chrono::sys_days(date)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute - offsetMinutes) + std::chrono::seconds(second);
}

}  // namespace

Result<std::string> randomID() {
  Result<std::string> hex = randomHex(16);
  if (!hex) return hex;
  // The 32 digits are cut 8, 4, 4, 4 and 12.
  const std::string& h = *hex;
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

Result<std::string> randomRequestID() {
  Result<std::string> hex = randomHex(16);
  if (!hex) return hex;
  return "req_" + *hex;
}

std::string keyHash(std::string_view key) {
  return security::Fingerprint(key);
}

std::string safeFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '-';
  }
  return out;
}

std::string eventFileName(system_clock::time_point occurredAt, std::string_view action,
                          std::string_view environment, std::string_view key) {
  // Flooring to whole days and then to whole seconds keeps the date and time split right for times
  // before the epoch too; safeFileName runs on the whole name, so action "rotate key" with
  // environment "a/b" ends up as "...-rotate-key-a-b" before the key hash.
  const auto days = std::chrono::floor<std::chrono::days>(occurredAt);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(occurredAt - days)};
  std::string name =
      fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}000Z-{}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count(), action);
  if (!environment.empty()) {
    name += '-';
    name += environment;
  }
  if (!key.empty()) {
    name += '-';
    name += keyHash(key).substr(0, 12);
  }
  return safeFileName(name) + ".json";
}

Result<std::string> eventFileName(std::string_view occurredAt, std::string_view action,
                                  std::string_view environment, std::string_view key) {
  Result<system_clock::time_point> at = parseTimestamp(occurredAt);
  if (!at) return at.Err();
  return eventFileName(*at, action, environment, key);
}

std::string idFileName(std::string_view id) {
  // The URL-safe alphabet has no "/", so any id, whatever bytes it holds, becomes a single file
  // name.
  return EncodeBase64URLNoPad(id) + ".json";
}

}  // namespace quillsafe::layout
