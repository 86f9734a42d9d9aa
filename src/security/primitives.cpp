/*
 * Provides the shared primitives: UTC timestamps, random bytes, SHA-256 fingerprints, prefixed
 * base64 decoding, version-4 UUIDs and one-time libsodium initialisation. Now and RandomBytes read
 * two file-level pointers. ScopedClock and ScopedRandomSource point them at their own function and
 * restore the previous pointer when destroyed, which makes a stack in which the innermost object
 * wins. UUID draws through RandomBytes, so it follows the random seam too.
 */
#include "security/primitives.h"

#include <time.h>

#include <array>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "base/base64.h"
#include "base/hex.h"
#include "security/internal/sha256.h"

namespace quillsafe::security {
namespace {

// The active seams; null means the real clock and the real random source. Constant-initialised
// so nothing runs before main.
const ClockFunc* activeClock = nullptr;
const RandomFunc* activeRandom = nullptr;

}  // namespace

Error EnsureSodium() {
  // The result is cached, so a failed initialisation makes every later call fail as well. Zero and
  // one both count as success.
  static const int status = sodium_init();  // thread-safe, once; 1 means already initialised
  if (status < 0) return Errorf("libsodium could not be initialised");
  return {};
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor rather than truncation keeps the fraction non-negative before the epoch: -0.5 s becomes
  // -1 s plus 500000000 ns.
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - seconds).count();
  const time_t epoch = static_cast<time_t>(seconds.time_since_epoch().count());
  struct tm utc {};
  // A time gmtime_r cannot represent yields an empty string.
  if (gmtime_r(&epoch, &utc) == nullptr) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // Trailing zeros are dropped: 120000000 ns becomes "120000000", then "12", written as ".12".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::chrono::system_clock::time_point NowTime() {
  return activeClock != nullptr ? (*activeClock)() : std::chrono::system_clock::now();
}

std::string Now() {
  return FormatTimestamp(NowTime());
}

Result<SecretBytes> RandomBytes(std::size_t count) {
  SecretBytes out(count);
  // The seam bypasses libsodium entirely, and its error is returned unwrapped.
  if (activeRandom != nullptr) {
    if (Error err = (*activeRandom)(out.data(), count); err) return err;
    return out;
  }
  if (Error err = EnsureSodium(); err) return Wrap(err, "read random bytes");
  // A zero count skips the call.
  if (count != 0) randombytes_buf(out.data(), count);
  return out;
}

Result<std::string> UB64(std::string_view text) {
  // Only one prefix is removed.
  if (text.size() >= 4 && text.substr(0, 4) == "b64:") text.remove_prefix(4);
  return DecodeBase64(text);
}

std::string Fingerprint(std::string_view bytes) {
  // SHA-256 needs no initialised library state; the digest cannot fail.
  const internal::Sha256Digest digest = internal::Sha256().Update(bytes).Final();
  return EncodeHex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string Fingerprint(std::span<const std::uint8_t> bytes) {
  return Fingerprint(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> UUID() {
  Result<SecretBytes> random = RandomBytes(16);
  if (!random) return random.Err();
  std::uint8_t* b = random->data();
  // Sets the version nibble to 4 and the variant bits to 10. The 16 bytes give 32 hex digits,
  // split 8-4-4-4-12.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = EncodeHex(random->view());
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

// Points the global at this object's own member. The destructor restores the previous pointer, so
// nested objects must be destroyed in the reverse order of their construction.
ScopedClock::ScopedClock(ClockFunc now) : now_(std::move(now)), previous_(activeClock) {
  activeClock = &now_;
}
ScopedClock::~ScopedClock() {
  activeClock = previous_;
}

ScopedRandomSource::ScopedRandomSource(RandomFunc fill)
    : fill_(std::move(fill)), previous_(activeRandom) {
  activeRandom = &fill_;
}
ScopedRandomSource::~ScopedRandomSource() {
  activeRandom = previous_;
}

}  // namespace quillsafe::security
