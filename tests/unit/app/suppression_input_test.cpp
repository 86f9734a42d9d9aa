// The age thresholds and the expiry and reason inputs of the suppress commands.
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/helpers.h"
#include "app/runner.h"
#include "base/streams.h"
#include "security/primitives.h"

namespace quillsafe::app {

// Reaches the suppress commands' inputs on a runner whose interactivity the test decides (the
// streams are strings, so every question takes its plain form).
class SuppressionInputTestPeer {
 public:
  // Builds the runner on string streams and then sets its interactive flag directly, so a test can
  // have questions asked and answered from the given input string.
  SuppressionInputTestPeer(bool interactive, std::string input)
      : in_(std::move(input)), runner_({"quillsafe"}, in_, out_, err_) {
    runner_.interactive_ = interactive;
  }
  Result<std::string> Expiration(std::string_view expiresAt, std::string_view expiresIn) {
    return runner_.resolveSuppressionExpiration(expiresAt, expiresIn);
  }
  Result<std::string> Reason(std::string_view given) {
    return runner_.resolveSuppressionReason(given);
  }
  // Everything written to out, which is where the question prompts appear.
  std::string Out() const { return out_.str(); }

 private:
  StringInput in_;
  StringOutput out_;
  StringOutput err_;
  Runner runner_;
};

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// Empty text or 0 means no threshold. A whole number alone, or any number followed by d or D,
// counts days, so 1.5D is 36 hours and a negative count is accepted. Anything else is read as a
// duration in h, m and s, which can be combined and can have fractions. A bare fraction, a w unit,
// a trailing number with no unit, and days mixed with hours are all refused. The day error covers
// d with no number and counts too large for nanoseconds, such as 1e400 or 99999999999 days.
TEST(ParseAgeThreshold, DaysDurationsAndErrors) {
  struct Case {
    std::string text;
    nanoseconds want;
    std::string error;
  };
  const Case cases[] = {
      {"", nanoseconds(0), ""},
      {" 0 ", nanoseconds(0), ""},
      {"90d", hours(24 * 90), ""},
      {"1.5D", hours(36), ""},
      {"90", hours(24 * 90), ""},
      {"-5", hours(-24 * 5), ""},
      {"2160h", hours(24 * 90), ""},
      {"1h30m", minutes(90), ""},
      {"1.5h", minutes(90), ""},
      {"90s", std::chrono::seconds(90), ""},
      {"3w", {}, "invalid duration \"3w\""},
      {"1.5", {}, "invalid duration \"1.5\""},
      {"1h30", {}, "invalid duration \"1h30\""},
      {"2d3h", {}, "invalid duration \"2d3h\""},
      {"d", {}, "invalid day duration \"d\""},
      {"1e400d", {}, "invalid day duration \"1e400d\""},
      {"99999999999", {}, "invalid day duration \"99999999999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<nanoseconds> got = parseAgeThreshold(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ResolveSuppressionExpiration, GivenAgeOrAsked) {
  using namespace std::chrono;
  // The clock is pinned, so the expected timestamps are fixed. Adding 36 hours moves 09:30:05.120
  // to 21:30:05.12 two days on, with the trailing zero of the fraction dropped.
  const security::ScopedClock clock(
      [] { return sys_days{year{2026} / 3 / 1} + 9h + 30min + 5s + milliseconds(120); });
  struct Case {
    std::string expiresAt, expiresIn;
    bool interactive;
    std::string input, want, error;
  };
  // An explicit expiresAt wins and is returned exactly as given. expiresIn is parsed like an age
  // threshold and must be positive and not too far ahead, and its parse errors pass through
  // unchanged. With neither given, a non-interactive run returns empty. An interactive run first
  // asks whether to expire: an empty answer or n means no, and y asks for a whole positive number
  // of days, so 30 gives a time 30 days on, while 1.5 and 0 are refused.
  const Case cases[] = {
      {"2027-01-01T00:00:00Z", "7d", false, "", "2027-01-01T00:00:00Z", ""},
      {"", "36h", false, "", "2026-03-02T21:30:05.12Z", ""},
      {"", "1.5d", true, "", "2026-03-02T21:30:05.12Z", ""},
      {"", "0", false, "", "", "suppression expiration must be greater than zero"},
      {"", "-1d", false, "", "", "suppression expiration must be greater than zero"},
      {"", "3w", true, "", "", "invalid duration \"3w\""},
      {"", "100000d", false, "", "", "suppression expiration is too far in the future"},
      {"", "", false, "", "", ""},
      {"", "", true, "\n", "", ""},
      {"", "", true, "n\n", "", ""},
      {"", "", true, "y\n30\n", "2026-03-31T09:30:05.12Z", ""},
      {"", "", true, "y\n1.5\n", "", "suppression expiration must be a whole number of days"},
      {"", "", true, "y\n0\n", "", "suppression expiration must be a whole number of days"},
      {"", "", true, "y\n2000000000\n", "", "suppression expiration is too far in the future"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiresAt + "|" + c.expiresIn + "|" + c.input);
    SuppressionInputTestPeer peer(c.interactive, c.input);
    Result<std::string> got = peer.Expiration(c.expiresAt, c.expiresIn);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Accepting expiry prints both questions to out.
TEST(ResolveSuppressionExpiration, AsksWhetherAndInHowManyDays) {
  SuppressionInputTestPeer peer(true, "y\n2\n");
  ASSERT_TRUE(peer.Expiration("", "").Ok());
  EXPECT_NE(peer.Out().find("Expire this suppression?"), std::string::npos);
  EXPECT_NE(peer.Out().find("Expires in days"), std::string::npos);
}

// A given reason is trimmed and used without asking. With none given, a non-interactive run
// returns an empty reason without asking. An interactive run asks an optional question, and a
// blank answer gives an empty reason.
TEST(ResolveSuppressionReason, GivenTrimmedElseOptionalQuestion) {
  struct Case {
    std::string given;
    bool interactive;
    std::string input, want;
    bool asked;
  };
  const Case cases[] = {
      {"  test fixture  ", true, "", "test fixture", false},
      {"", false, "", "", false},
      {"", true, "kept on purpose\n", "kept on purpose", true},
      {"", true, "\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given + "|" + c.input);
    SuppressionInputTestPeer peer(c.interactive, c.input);
    Result<std::string> got = peer.Reason(c.given);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(peer.Out().find("Suppression reason (optional)") != std::string::npos, c.asked);
  }
}

}  // namespace
}  // namespace quillsafe::app
