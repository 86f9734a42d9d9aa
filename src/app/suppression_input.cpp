// The inputs that every suppress command gathers the same way: when the suppression expires and
// why it was made.
#include <chrono>
#include <string>
#include <string_view>

#include "app/helpers.h"
#include "app/runner.h"
#include "base/text.h"
#include "prompt/session.h"
#include "security/primitives.h"

namespace quillsafe::app {

namespace {

constexpr std::string_view kExpireQuestion = "Expire this suppression?";
constexpr std::string_view kExpireDaysQuestion = "Expires in days";
constexpr std::string_view kReasonQuestion = "Suppression reason (optional)";

// expiryAfter is now plus ageNanos, written as the record stores it; an age that would carry the
// time past what the clock can hold fails instead of wrapping into the past.
Result<std::string> expiryAfter(long double ageNanos) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point now = security::NowTime();
  const long double ticks =
      ageNanos * Clock::duration::period::den / (1e9L * Clock::duration::period::num);
  if (ticks >= static_cast<long double>((Clock::time_point::max() - now).count())) {
    return Errorf("suppression expiration is too far in the future");
  }
  return security::FormatTimestamp(now + Clock::duration(static_cast<Clock::rep>(ticks)));
}

}  // namespace

Result<std::string> Runner::resolveSuppressionExpiration(std::string_view expiresAt,
                                                         std::string_view expiresIn) {
  // Checked as RFC 3339 when the record is created.
  if (!TrimSpace(expiresAt).empty()) return std::string(expiresAt);
  if (!TrimSpace(expiresIn).empty()) {
    Result<std::chrono::nanoseconds> age = parseAgeThreshold(expiresIn);
    if (!age) return age.Err();
    // An age of zero or less would sign a suppression that has expired before it is committed.
    if (age->count() <= 0) return Errorf("suppression expiration must be greater than zero");
    return expiryAfter(static_cast<long double>(age->count()));
  }
  if (!Interactive()) return std::string();
  Result<bool> expire = prompts().Confirm(kExpireQuestion, false);
  if (!expire) return expire.Err();
  if (!*expire) return std::string();
  Result<std::string> answer = prompts().askHighlighted(kExpireDaysQuestion, "", true);
  if (!answer) return answer.Err();
  const int days = parsePositiveInt(TrimSpace(*answer), 0);
  if (days <= 0) return Errorf("suppression expiration must be a whole number of days");
  return expiryAfter(static_cast<long double>(days) * 86400e9L);
}

Result<std::string> Runner::resolveSuppressionReason(std::string_view given) {
  return askOptional(kReasonQuestion, given);
}

}  // namespace quillsafe::app
