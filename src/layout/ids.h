// Generated identifiers and the file names derived from ids, keys and events.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillsafe::layout {

// randomID is 16 random bytes as lower-case hexadecimal in groups of 4, 2, 2, 2 and 6 bytes
// joined by "-" (the shape of a UUID, no version bits). Project and suppression ids. Fails only
// when the random source fails.
Result<std::string> randomID();

// randomRequestID is "req_" and 32 lower-case hexadecimal digits of 16 random bytes.
Result<std::string> randomRequestID();

// keyHash is the SHA-256 of the key's bytes as 64 lower-case hexadecimal digits.
std::string keyHash(std::string_view key);

// safeFileName replaces every "/", "\", ":" and space with "-".
std::string safeFileName(std::string_view name);

// eventFileName is "<yyyymmdd>T<hhmmss>000Z-<action>[-<environment>][-<keyHash[:12]>].json"
// (the environment and key parts only when non-empty), passed through safeFileName. The "000"
// is literal: events of one second share a name.
std::string eventFileName(std::chrono::system_clock::time_point occurredAt, std::string_view action,
                          std::string_view environment, std::string_view key);

// The same from the event's stored RFC 3339 time (an offset is converted to UTC). Fails with
// "invalid event time \"...\"" when the text is not such a time.
Result<std::string> eventFileName(std::string_view occurredAt, std::string_view action,
                                  std::string_view environment, std::string_view key);

// idFileName is the unpadded URL-safe base64 of the id and ".json": the file of a device
// record, of a device's grant, of an access request or a suppression.
std::string idFileName(std::string_view id);

}  // namespace quillsafe::layout
