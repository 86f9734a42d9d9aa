// Stored times read for the commands that measure ages.
#include <optional>
#include <string_view>

#include "store/internal/events.h"
#include "store/repository.h"

namespace quillsafe::store {

std::optional<StoredInstant> ParseStoredTime(std::string_view text) {
  std::optional<internal::EventInstant> at = internal::parseEventInstant(text);
  if (!at) return std::nullopt;
  return StoredInstant{at->seconds, at->nanos};
}

}  // namespace quillsafe::store
