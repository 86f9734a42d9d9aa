// The pieces of the event log that need care beyond reading and writing records: the instant an
// event names, the newest-first order of the history, and event files that never replace one
// another.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"

namespace quillsafe::store::internal {

// An instant as seconds since the Unix epoch and nanoseconds within the second.
struct EventInstant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const EventInstant&) const = default;
};

// parseEventInstant reads an RFC 3339 time ("2026-01-01T09:30:00.12Z", a "+hh:mm" or "-hh:mm"
// offset, any number of fraction digits, of which nanoseconds are kept); nothing when the text
// is not such a time.
std::optional<EventInstant> parseEventInstant(std::string_view text);

// sortNewestFirst orders events by the instant their occurredAt names, newest first. Texts
// that are not RFC 3339 times come after every readable one, ordered by text, newest-looking
// first. Equal instants keep their relative order.
void sortNewestFirst(std::vector<domain::Event>& events);

// writeEventFile writes data as a new file (mode 0644) in dir under name, or, when that name is
// taken, under the name with "-2", "-3", ... before ".json"; an existing file is never
// replaced, and a reader sees either no file or the whole content. Returns the name used. The
// caller has created dir and checked it against symbolic links.
Result<std::string> writeEventFile(const std::string& dir, const std::string& name,
                                   std::string_view data);

// writeUniqueFile is writeEventFile with the file's mode and the rule for the n-th name
// (n = 1 for the first try, nameFor(name, 1) is normally name itself).
Result<std::string> writeUniqueFile(const std::string& dir, const std::string& name,
                                    std::string_view data, mode_t mode,
                                    std::string (*nameFor)(const std::string& name, int n));

}  // namespace quillsafe::store::internal
