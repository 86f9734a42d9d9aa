/*
 * Unit tests for the runner's question and selection helpers, and for the plain formatting
 * functions next to them. HelpersTestPeer builds a Runner over in-memory streams, sets its
 * interactivity directly and forwards to the helpers with fixed labels. Each test therefore feeds
 * typed lines as one input string and checks both the answer and the exact prompt text written.
 * repoWith and device build minimal repositories and device records. Device labels, flag
 * detection, integer parsing, prompt answers, path joining and time display are checked through
 * case tables.
 */
#include "app/helpers.h"

#include <time.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/runner.h"
#include "base/streams.h"
#include "store/repository.h"
#include "testing/temp_dir.h"

namespace quillsafe::app {

// Reaches the helpers, which only command handlers call, on a runner whose interactivity the
// test decides (the streams are strings, so every question takes its plain form).
class HelpersTestPeer {
 public:
  HelpersTestPeer(bool interactive, std::string input)
      : in_(std::move(input)), runner_({"quillsafe"}, in_, out_, err_) {
    // Set after construction, so the test's choice replaces whatever the runner decided on its
    // own.
    runner_.interactive_ = interactive;
  }
  Runner& R() { return runner_; }
  std::string Out() const { return out_.str(); }

  Result<std::string> SelectEnvironment(std::string_view given, const store::Repository& repo) {
    // The last label, "env", becomes the flag named in the "pass --env" error.
    return runner_.selectEnvironmentWithLabel(given, "Select an environment", "env", repo);
  }
  Result<std::string> SelectExcept(std::string_view given, std::string_view exclude,
                                   const store::Repository& repo) {
    // "to" is the flag named when several candidates remain and nobody can be asked.
    return runner_.selectEnvironmentExcept(given, exclude, "Select a target", "to", repo);
  }
  Result<std::string> SelectDevice(std::string_view given, const store::Repository& repo,
                                   const DeviceLister& list) {
    return runner_.selectDevice(given, repo, list);
  }
  Result<std::string> SelectChoice(const std::vector<std::string>& choices, std::string_view given,
                                   std::string_view def) {
    // "mode" gives the "pass --mode" error message.
    return runner_.selectChoice("Select a mode", choices, given, def, "mode");
  }
  Result<std::string> AskOptional(std::string_view given) {
    return runner_.askOptional("Note", given);
  }
  Result<std::string> AskWithSpacing(std::string_view given, std::string_view def, bool spacing) {
    // "name" gives the "pass --name" error message.
    return runner_.askWithSpacing("Name", given, def, "name", spacing);
  }
  Result<bool> Confirm(bool assumeYes) { return runner_.confirm("Continue?", assumeYes); }
  Result<std::string> Reason(std::string_view reason, bool json, bool changed) {
    return runner_.maybePromptValueChangeReason(reason, json, changed);
  }

 private:
  // Declared before runner_ on purpose: members are initialized in declaration order, so these
  // streams are built before runner_ is constructed from them.
  StringInput in_;
  StringOutput out_;
  StringOutput err_;
  Runner runner_;
};

namespace {

using testutil::ScopedEnv;

// Each name becomes a manifest environment keyed by that name. The device id becomes the local
// identity, which selectDevice uses to recognise the own device.
store::Repository repoWith(const std::vector<std::string>& environments,
                           std::string deviceId = "dev_self") {
  domain::ProjectManifest manifest;
  for (const std::string& name : environments)
    manifest.environments[name] = {name, "local"};
  domain::LocalIdentityRecord identity;
  identity.deviceId = std::move(deviceId);
  return store::Repository("/p", "/p/.quillsafe/quillsafe.yaml", manifest, identity, std::nullopt,
                           "");
}

domain::DeviceRecord device(std::string id, std::string name, std::string platform) {
  domain::DeviceRecord d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.platform = std::move(platform);
  return d;
}

// A given name is returned even when it is not configured. A single environment is taken without
// asking. Several environments need a terminal, where Enter takes the first and "2" the second.
TEST(SelectEnvironment, GivenOneOrSeveral) {
  struct Case {
    std::vector<std::string> envs;
    bool interactive;
    std::string given, input, want, error;
  };
  const Case cases[] = {
      {{"local", "production"}, false, "staging", "", "staging", ""},
      {{"local"}, true, "", "", "local", ""},
      {{"local"}, false, "", "", "local", ""},
      {{}, true, "", "", "", "no environments are configured"},
      {{"local", "production"}, false, "", "", "", "pass --env to select an environment"},
      {{"local", "production"}, true, "", "\n", "local", ""},
      {{"local", "production"}, true, "", "2\n", "production", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.envs) + " given=" + c.given + " input=" + c.input);
    HelpersTestPeer peer(c.interactive, c.input);
    store::Repository repo = repoWith(c.envs);
    Result<std::string> got = peer.SelectEnvironment(c.given, repo);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// With local excluded, one remaining environment is taken directly, none gives an error and
// several need a terminal. There Enter takes the first remaining one, production.
TEST(SelectEnvironmentExcept, LeavesOutTheExcluded) {
  struct Case {
    std::vector<std::string> envs;
    bool interactive;
    std::string want, error;
  };
  const Case cases[] = {
      {{"local", "production"}, false, "production", ""},
      {{"local"}, true, "", "no other environments are configured"},
      {{"local", "production", "staging"}, false, "", "pass --to"},
      {{"local", "production", "staging"}, true, "production", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.envs));
    HelpersTestPeer peer(c.interactive, "\n");
    store::Repository repo = repoWith(c.envs);
    Result<std::string> got = peer.SelectExcept("", "local", repo);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The own device is offered only when it is the only one. Otherwise it is hidden from the list (no
// "Mine" in the output) and Enter picks the other device.
TEST(SelectDevice, OwnDeviceOnlyWhenAlone) {
  store::Repository repo = repoWith({"local"}, "dev_self");
  const std::vector<domain::DeviceRecord> onlySelf = {device("dev_self", "Mine", "linux-amd64")};
  const std::vector<domain::DeviceRecord> two = {device("dev_other", "Theirs", ""),
                                                 device("dev_self", "Mine", "linux-amd64")};
  {
    HelpersTestPeer peer(true, "\n");
    Result<std::string> got = peer.SelectDevice("", repo, [&] { return onlySelf; });
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, "dev_self");
    EXPECT_THAT(peer.Out(), testing::HasSubstr("Select a device"));
  }
  {
    HelpersTestPeer peer(true, "\n");
    Result<std::string> got = peer.SelectDevice("", repo, [&] { return two; });
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, "dev_other");
    EXPECT_THAT(peer.Out(), testing::Not(testing::HasSubstr("Mine")));
  }
}

TEST(SelectDevice, GivenNonInteractiveAndEmpty) {
  store::Repository repo = repoWith({"local"});
  bool listed = false;
  auto none = [&]() -> Result<std::vector<domain::DeviceRecord>> {
    listed = true;
    return std::vector<domain::DeviceRecord>{};
  };
  HelpersTestPeer given(false, "");
  EXPECT_EQ(*given.SelectDevice("dev_x", repo, none), "dev_x");
  Result<std::string> script = given.SelectDevice("", repo, none);
  ASSERT_FALSE(script.Ok());
  EXPECT_EQ(script.Err().Message(), "pass --device-id");
  // The lister is never called when an id is given or when the runner cannot ask, so a script does
  // not pay for listing.
  EXPECT_FALSE(listed);
  HelpersTestPeer empty(true, "");
  Result<std::string> nothing = empty.SelectDevice("", repo, none);
  ASSERT_FALSE(nothing.Ok());
  EXPECT_EQ(nothing.Err().Message(), "no devices are available");
}

// Ids longer than 18 characters are cut to 18 plus "...". Both devices therefore get the label
// "Laptop (dev_12345678901234...)", and the later one is the one chosen.
TEST(SelectDevice, SameLabelTakesTheLaterDevice) {
  store::Repository repo = repoWith({"local"}, "dev_self");
  HelpersTestPeer peer(true, "\n");
  Result<std::string> got = peer.SelectDevice("", repo, [&] {
    std::vector<domain::DeviceRecord> l = {device("dev_1234567890123456789a", "Laptop", ""),
                                           device("dev_1234567890123456789b", "Laptop", "")};
    return l;
  });
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(*got, "dev_1234567890123456789b");
}

// A given value is trimmed and returned even when it is not a choice. The default serves a script.
// In a terminal Enter takes the default only when it is among the choices and otherwise takes the
// first choice.
TEST(SelectChoice, GivenInteractiveAndDefault) {
  const std::vector<std::string> choices = {"fast", "safe", "slow"};
  struct Case {
    bool interactive;
    std::string given, def, input, want, error;
  };
  const Case cases[] = {
      {false, "  custom ", "", "", "custom", ""}, {false, "", "safe", "", "safe", ""},
      {false, "", "", "", "", "pass --mode"},     {true, "", "slow", "\n", "slow", ""},
      {true, "", "absent", "\n", "fast", ""},     {true, "", "", "2\n", "safe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given + "|" + c.def + "|" + c.input);
    HelpersTestPeer peer(c.interactive, c.input);
    Result<std::string> got = peer.SelectChoice(choices, c.given, c.def);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Without a terminal nothing is printed: an optional answer may stay empty, while a required one
// that is only spaces fails. In a terminal answers are trimmed, spacing adds a blank line before
// the prompt and the default shows in brackets.
TEST(Questions, AskOptionalAndAskWithSpacing) {
  {
    HelpersTestPeer peer(false, "");
    EXPECT_EQ(*peer.AskOptional(""), "");
    EXPECT_EQ(*peer.AskOptional(" given "), "given");
    EXPECT_EQ(*peer.AskWithSpacing("", "def", false), "def");
    Result<std::string> missing = peer.AskWithSpacing(" ", "", false);
    ASSERT_FALSE(missing.Ok());
    EXPECT_EQ(missing.Err().Message(), "pass --name");
    EXPECT_EQ(peer.Out(), "");
  }
  {
    HelpersTestPeer peer(true, "  typed  \n");
    EXPECT_EQ(*peer.AskOptional(""), "typed");
    EXPECT_EQ(peer.Out(), "\nNote: ");
  }
  {
    HelpersTestPeer peer(true, "\n");
    EXPECT_EQ(*peer.AskWithSpacing("", "def", true), "def");
    EXPECT_EQ(peer.Out(), "\nName [def]: ");
  }
  {
    HelpersTestPeer peer(true, "x\n");
    EXPECT_EQ(*peer.AskWithSpacing("", "def", false), "x");
    EXPECT_EQ(peer.Out(), "Name [def]: ");
  }
}

// A script confirms only with assumeYes and prints nothing. In a terminal the default is no, so
// Enter declines and "yes" accepts.
TEST(Questions, Confirm) {
  HelpersTestPeer script(false, "");
  EXPECT_TRUE(*script.Confirm(true));
  EXPECT_EQ(script.Out(), "");
  Result<bool> refused = script.Confirm(false);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Message(), "pass --assume-yes to confirm");

  HelpersTestPeer defaultNo(true, "\n");
  EXPECT_FALSE(*defaultNo.Confirm(false));
  EXPECT_EQ(defaultNo.Out(), "Continue? (y/n) [n]: ");
  HelpersTestPeer yes(true, "yes\n");
  EXPECT_TRUE(*yes.Confirm(false));
}

// A given reason is trimmed and used without asking. JSON output, a non-interactive runner or an
// unchanged value skip the question and return empty. Otherwise the typed answer is trimmed, and
// an empty answer is accepted.
TEST(Questions, ValueChangeReason) {
  struct Case {
    bool interactive;
    std::string reason;
    bool json, changed;
    std::string input, want;
    bool asked;
  };
  const Case cases[] = {
      {true, " given ", false, true, "", "given", false},
      {true, "", true, true, "typed\n", "", false},
      {false, "", false, true, "typed\n", "", false},
      {true, "", false, false, "typed\n", "", false},
      {true, "", false, true, "  rotated key \n", "rotated key", true},
      {true, "", false, true, "\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + "|" + c.input);
    HelpersTestPeer peer(c.interactive, c.input);
    Result<std::string> got = peer.Reason(c.reason, c.json, c.changed);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(peer.Out(), c.asked ? "Reason for this change: " : "");
  }
}

// A blank name becomes "Unnamed device". A tab turns into a space and the escape character is
// dropped. The platform is trimmed, left out of the label when empty and shown as "-" in status.
// An 18-character id is kept whole.
TEST(DeviceLabel, NamesPlatformsAndShortIds) {
  struct Case {
    domain::DeviceRecord device;
    std::string label, name, platform;
  };
  const Case cases[] = {
      {device("dev_abc", "Laptop", "darwin-arm64"), "Laptop (darwin-arm64, dev_abc)", "Laptop",
       "darwin-arm64"},
      {device("dev_abc", "  ", ""), "Unnamed device (dev_abc)", "Unnamed device", "-"},
      {device("dev_0123456789abcdefXYZ", "A\tB\x1b", " linux "),
       "A B (linux, dev_0123456789abcd...)", "A B", "linux"},
      {device("dev_0123456789abcd", "n", ""), "n (dev_0123456789abcd)", "n", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(deviceLabel(c.device), c.label);
    EXPECT_EQ(statusDeviceName(c.device), c.name);
    EXPECT_EQ(statusDevicePlatform(c.device), c.platform);
  }
}

// One or two dashes, with or without "=value", match; a longer name that starts with env and a
// bare word do not.
TEST(HasFlag, SpellingsOfOneName) {
  struct Case {
    Args args;
    bool want;
  };
  const Case cases[] = {
      {{"--env=x"}, true},        {{"-env"}, true},         {{"--env"}, true}, {{"-env=x"}, true},
      {{"--environment"}, false}, {{"x", "--json"}, false}, {{}, false},       {{"env"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(hasFlag(c.args, "env"), c.want);
  }
}

// Only plain digits count, so zero is accepted. A sign, a space, trailing letters, empty text or a
// number too large for int all give the default, 7.
TEST(ParsePositiveInt, WholeNumbersOrTheDefault) {
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {{"0", 0}, {"12", 12}, {"-3", 7}, {"abc", 7},
                        {"", 7},  {"4x", 7},  {" 4", 7}, {"99999999999999", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePositiveInt(c.text, 7), c.want);
  }
}

// A question ending in "?", even with a trailing space, is followed by a space; any other gets ":
// ". With NO_COLOR set the output is plain. Unset, the question and the answer are wrapped in
// terminal color escape sequences.
TEST(PrintPromptAnswer, SeparatorFollowsTheQuestion) {
  ScopedEnv noColor("NO_COLOR", "1");
  StringOutput out;
  printPromptAnswer(out, "Include schema? ", "Yes");
  printPromptAnswer(out, "Environment", "local");
  EXPECT_EQ(out.str(), "Include schema?  Yes\nEnvironment: local\n");
  ScopedEnv color("NO_COLOR", std::nullopt);
  StringOutput colored;
  printPromptAnswer(colored, "Go?", "No");
  EXPECT_EQ(colored.str(), "\x1b[33mGo?\x1b[0m \x1b[32mNo\x1b[0m\n");
}

// Absolute paths are kept as given. Relative ones join the root and are normalized, and ".." may
// climb above it, so "../x" becomes "/x".
TEST(RepoFilePath, RelativeToTheRoot) {
  EXPECT_EQ(repoFilePath("/p", "/abs/.env"), "/abs/.env");
  EXPECT_EQ(repoFilePath("/p", ".env"), "/p/.env");
  EXPECT_EQ(repoFilePath("/p", "a/../b//.env"), "/p/b/.env");
  EXPECT_EQ(repoFilePath("/p", "../x"), "/x");
}

// Both display functions share these expectations, which hold only with the caller's time zone in
// effect. Blank gives "-". A zone offset is applied first: 11:00 at -01:00 is 12:00 UTC, shown as
// 01 PM in winter local time. A bad day or a space instead of "T" is returned unchanged.
void expectDisplays() {
  struct Case {
    std::string stored, want;
  };
  const Case cases[] = {
      {"", "-"},
      {"   ", "-"},
      {"2026-03-01T20:30:00Z", "2026-03-01 09:30 PM CET"},
      {"2026-03-01T20:30:00.123456789Z", "2026-03-01 09:30 PM CET"},
      {"2026-07-01T00:05:00+02:00", "2026-07-01 12:05 AM CEST"},
      {"2026-01-01T11:00:00-01:00", "2026-01-01 01:00 PM CET"},
      {"yesterday", "yesterday"},
      {"2026-02-30T10:00:00Z", "2026-02-30T10:00:00Z"},
      {"2026-03-01 20:30:00Z", "2026-03-01 20:30:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(historyTimeDisplay(c.stored), c.want);
    EXPECT_EQ(envListLastUpdatedDisplay(c.stored), c.want);
  }
}

TEST(HistoryTimeDisplay, LocalTwelveHourClock) {
  {
    // tzset must follow the TZ change, because the C library reads TZ only then.
    ScopedEnv tz("TZ", "Europe/Berlin");
    tzset();
    expectDisplays();
  }
  tzset();  // later tests see the process's own zone again
}

}  // namespace
}  // namespace quillsafe::app
