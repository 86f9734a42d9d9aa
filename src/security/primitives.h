// The small primitives every signed or sealed record shares: time stamps, random bytes,
// fingerprints, base64 with an optional "b64:" prefix and random UUIDs; and the test seams that
// replace the clock and the random source.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "security/secret_bytes.h"

namespace quillsafe::security {

// Now is the current time (of the clock seam) as FormatTimestamp writes it; NowTime is the same
// instant unformatted, for callers that compute a later time from it.
std::string Now();
std::chrono::system_clock::time_point NowTime();

// FormatTimestamp writes t in UTC as RFC 3339 with the fraction of the second to nanoseconds,
// trailing zeros dropped, no fraction on a whole second, and "Z": 2026-03-01T09:30:05.12Z.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// RandomBytes returns count bytes from the operating system's cryptographic random source (or
// the random source seam). Fails only when the source cannot be used; there is no fallback.
Result<SecretBytes> RandomBytes(std::size_t count);

// UB64 strips one leading "b64:" and decodes the rest as standard padded base64. Decoding
// errors are DecodeBase64's, unchanged.
Result<std::string> UB64(std::string_view text);

// Fingerprint is the SHA-256 digest of bytes as 64 lower-case hexadecimal digits.
std::string Fingerprint(std::string_view bytes);
std::string Fingerprint(std::span<const std::uint8_t> bytes);

// UUID returns a random version-4 UUID in lower-case hexadecimal, 8-4-4-4-12.
Result<std::string> UUID();

// Test seams. While one of these objects lives, Now reads its clock and RandomBytes (so UUID
// too) fills from its source; they nest, the innermost wins. Not for concurrent use.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
using RandomFunc = std::function<Error(std::uint8_t* out, std::size_t count)>;

class ScopedClock {
 public:
  explicit ScopedClock(ClockFunc now);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  ClockFunc now_;
  const ClockFunc* previous_;
};

class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomFunc fill);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomFunc fill_;
  const RandomFunc* previous_;
};

// EnsureSodium initialises libsodium once, on first use; every caller of libsodium in this
// module calls it first. Fails when the library cannot be initialised.
Error EnsureSodium();

}  // namespace quillsafe::security
