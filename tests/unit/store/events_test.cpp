// The event log: recording, verification, filters and limits, event files that never replace
// one another, and the newest-first order by instant.
#include "store/internal/events.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/ids.h"
#include "layout/tree.h"
#include "platform/process.h"
#include "security/primitives.h"
#include "store/repository.h"
#include "testing/temp_dir.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

using std::chrono::system_clock;
using testfixture::kProjectId;
using testfixture::ScratchProject;

// At 2026-03-01T09:30:05Z plus the given nanoseconds.
system_clock::time_point at(std::int64_t nanos, int second = 5) {
  // Tests the event log through a Repository on a scratch project. record pins the signing clock
  // to a chosen instant and calls recordEvent, and history wraps History with empty filters by
  // default. The tests then check both the returned events and the files in the events directory.
  // They cover file names, modes and content, the git head, suffixed names on collision, writes
  // that survive a kill, newest-first order by parsed instant, RFC 3339 parsing, filters and
  // limits, bad events that fail the whole history, and refusal of a symlinked directory.
  return system_clock::time_point(
             std::chrono::sys_days(std::chrono::year(2026) / std::chrono::March / 1)) +
         std::chrono::hours(9) + std::chrono::minutes(30) + std::chrono::seconds(second) +
         std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanos));
}

// Returns the JSON file names in the events directory, or an empty list with a failed expectation.
std::vector<std::string> eventFiles(const std::string& root) {
  Result<std::vector<std::string>> names = layout::listJSONFiles(layout::eventsDir(root));
  EXPECT_TRUE(names.Ok());
  return names ? *names : std::vector<std::string>{};
}

std::vector<std::string> occurredAts(const std::vector<domain::Event>& events) {
  std::vector<std::string> out;
  for (const domain::Event& e : events)
    out.push_back(e.occurredAt);
  return out;
}

class EventsTest : public ::testing::Test {
 protected:
  EventsTest()
      : owner_(project_.Owner()),
        repo_(project_.Root(), layout::manifestPath(project_.Root()), project_.Manifest(),
              owner_.identity, project_.Store(), project_.Store().Path(kProjectId)) {}

  // record writes one event at the given instant.
  void record(system_clock::time_point when, const std::string& action,
              const std::string& environment = "", const std::string& key = "",
              std::map<std::string, domain::JSON> details = {}) {
    // While clock lives, the clock it installs returns when, so the event's instant and its file
    // name are fixed.
    security::ScopedClock clock([when] { return when; });
    Error err = repo_.recordEvent(action, environment, key, details);
    ASSERT_FALSE(err) << err.Message();
  }

  // Empty filters and a limit of 0 return every event.
  std::vector<domain::Event> history(const std::string& environment = "",
                                     const std::string& key = "", const std::string& action = "",
                                     int limit = 0) const {
    Result<std::vector<domain::Event>> got = repo_.History(environment, key, action, limit);
    EXPECT_TRUE(got.Ok()) << got.Err().Message();
    return got ? *got : std::vector<domain::Event>{};
  }

  std::string eventPath(const std::string& name) const {
    return layout::eventPath(project_.Root(), name);
  }

  // Members are initialised in declaration order: the project comes first, then Owner() from it,
  // and owner_ must exist before repo_ reads its identity.
  ScratchProject project_;
  security::NewIdentity owner_;
  Repository repo_;
};

TEST_F(EventsTest, RecordWritesOneSignedPublicEvent) {
  // 120000000 ns is 0.12 s after the whole second.
  record(at(120000000), "variable.updated", "production", "API_KEY",
         {{"reason", domain::JSON::String("")}});
  // The time part of the name ends in 000Z although the event is at 0.12 s. It is followed by
  // action, environment and the first 12 characters of the key's hash.
  const std::string name = "20260301T093005000Z-variable.updated-production-" +
                           layout::keyHash("API_KEY").substr(0, 12) + ".json";
  ASSERT_EQ(eventFiles(project_.Root()), std::vector<std::string>{name});
  struct stat st {};
  ASSERT_EQ(::stat(eventPath(name).c_str(), &st), 0);
  // 07777 masks off the file-type bits, leaving the permission bits to compare with 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const std::vector<domain::Event> events = history();
  ASSERT_EQ(events.size(), 1u);
  const domain::Event& e = events[0];
  EXPECT_EQ(e.schema, "quillsafe.event.v1");
  EXPECT_EQ(e.action, "variable.updated");
  EXPECT_EQ(e.projectId, kProjectId);
  EXPECT_EQ(e.environment, "production");
  EXPECT_EQ(e.key, "API_KEY");
  EXPECT_EQ(e.actorDeviceId, owner_.identity.deviceId);
  EXPECT_EQ(e.deviceId, owner_.identity.deviceId);
  // Trailing zeros of the fraction are dropped, so 120000000 ns prints as .12.
  EXPECT_EQ(e.occurredAt, "2026-03-01T09:30:05.12Z");
  EXPECT_EQ(e.gitHead, "");  // the checkout has no commit yet
  EXPECT_EQ(e.details.at("reason"), domain::JSON::String(""));
  EXPECT_FALSE(e.clientSig.empty());
  // verifyEvent returns an empty Error for a valid signature.
  EXPECT_FALSE(repo_.verifyEvent(e));
  Result<std::string> text = ReadFile(eventPath(name));
  ASSERT_TRUE(text.Ok());
  // The file holds exactly the indented JSON of the event as history returns it.
  EXPECT_EQ(*text, domain::WriteIndented(domain::ToJSON(e)));
}

TEST_F(EventsTest, GitHeadIsTheShortCommitOfTheCheckout) {
  platform::ProcessSpec commit;
  // Inline user settings let the commit work without a configured git identity.
  commit.argv = {"git",    "-C", project_.Root(), "-c", "user.name=t", "-c", "user.email=t@t",
                 "commit", "-q", "--allow-empty", "-m", "first"};
  commit.captureStdout = commit.captureStderr = true;
  Result<platform::ProcessResult> ran = platform::RunProcess(commit);
  ASSERT_TRUE(ran.Ok() && ran->exitStatus == 0) << (ran ? ran->stderrText : ran.Err().Message());
  // No ScopedClock is used here, so the event takes the real time.
  ASSERT_FALSE(repo_.recordEvent("env.pulled", "local", "", {}));
  const std::vector<domain::Event> events = history();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].gitHead, layout::gitHead(project_.Root()));
  // The head matches layout::gitHead's value and has at least four characters.
  EXPECT_GE(events[0].gitHead.size(), 4u);
}

TEST_F(EventsTest, SameNameInOneSecondKeepsEveryEvent) {
  // Three events of one action, environment and key in one second share a file name.
  record(at(1), "variable.updated", "local", "A");
  record(at(2), "variable.updated", "local", "A");
  record(at(3), "variable.updated", "local", "A");
  const std::string stem =
      "20260301T093005000Z-variable.updated-local-" + layout::keyHash("A").substr(0, 12);
  // Names sort with '-' before '.', so the suffixed files list first. The first write kept the
  // bare name, and the later ones took -2 and -3.
  EXPECT_EQ(eventFiles(project_.Root()),
            (std::vector<std::string>{stem + "-2.json", stem + "-3.json", stem + ".json"}));
  // Nanoseconds print with as many digits as needed, up to nine, and history orders the events by
  // instant: 3, then 2, then 1.
  EXPECT_EQ(occurredAts(history()), (std::vector<std::string>{"2026-03-01T09:30:05.000000003Z",
                                                              "2026-03-01T09:30:05.000000002Z",
                                                              "2026-03-01T09:30:05.000000001Z"}));
  for (const std::string& name : eventFiles(project_.Root())) {
    struct stat st {};
    ASSERT_EQ(::stat(eventPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
  // No temporary file is left in the directory.
  std::size_t entries = 0;
  // Every directory entry is counted, whatever its name, so exactly the three events may be
  // present.
  for (const auto& entry :
       std::filesystem::directory_iterator(layout::eventsDir(project_.Root()))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);
}

TEST_F(EventsTest, WriteEventFileNeverReplacesNorFollowsLinks) {
  const std::string dir = layout::eventsDir(project_.Root());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/e.json") << "old";
  // e-2.json is a dangling link to a file outside the project.
  std::filesystem::create_symlink(project_.Base() + "/outside.json", dir + "/e-2.json");
  // e.json is taken and e-2.json is a link, so the writer skips both and lands on e-3.json. The
  // old content stays, and the link's target is never created.
  Result<std::string> name = internal::writeEventFile(dir, "e.json", "new\n");
  ASSERT_TRUE(name.Ok()) << name.Err().Message();
  EXPECT_EQ(*name, "e-3.json");
  EXPECT_EQ(*ReadFile(dir + "/e.json"), "old");
  EXPECT_FALSE(std::filesystem::exists(project_.Base() + "/outside.json"));
  EXPECT_EQ(*ReadFile(dir + "/e-3.json"), "new\n");
}

// A writer killed at any moment leaves the directory with whole events only: the content has
// no name until it is on disk and linked under its own.
TEST_F(EventsTest, AKilledEventWriteLeavesNoTemporaryFile) {
  const std::string dir = layout::eventsDir(project_.Root());
  std::filesystem::create_directories(dir);
  // Large enough that writing and flushing it takes a while to kill into.
  const std::string data(16 << 20, 'x');
  auto writeInChild = [&] {
    const pid_t pid = ::fork();
    // _exit ends the child without running the exit handlers or flushing the buffers it inherited
    // from the test process.
    if (pid == 0) _exit(internal::writeEventFile(dir, "e.json", data).Ok() ? 0 : 1);
    return pid;
  };
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  // One uninterrupted write is timed first and must succeed. The kills below fall at a quarter, a
  // half and three quarters of that time.
  ASSERT_GT(::waitpid(writeInChild(), &status, 0), 0);
  ASSERT_EQ(status, 0);
  const auto whole = std::chrono::steady_clock::now() - started;
  for (int quarter = 1; quarter <= 3; ++quarter) {
    const pid_t pid = writeInChild();
    std::this_thread::sleep_for(whole * quarter / 4);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Every entry left behind must be whole: no name starting with a dot, and the full 16 MiB.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    EXPECT_NE(name[0], '.') << name;
    EXPECT_EQ(std::filesystem::file_size(entry.path()), data.size()) << name;
  }
}

TEST_F(EventsTest, HistoryIsNewestFirstByInstantNotByText) {
  // As texts, ".12Z" sorts after ".123Z" and "05Z" after "05.5Z"; as instants, they do not.
  record(at(0), "env.pushed", "local");
  record(at(120000000), "env.pushed", "production");
  record(at(123000000), "env.synced", "local");
  record(at(500000000), "env.synced", "production");
  // The order is newest first: .5, .123, .12, then the whole second.
  EXPECT_EQ(occurredAts(history()),
            (std::vector<std::string>{"2026-03-01T09:30:05.5Z", "2026-03-01T09:30:05.123Z",
                                      "2026-03-01T09:30:05.12Z", "2026-03-01T09:30:05Z"}));
}

TEST(EventInstant, ParsesRfc3339) {
  struct Case {
    std::string text;
    std::optional<internal::EventInstant> want;
  };
  const std::int64_t base = 1772357405;  // 2026-03-01T09:30:05Z
  // A tenth fraction digit is accepted and the value keeps nine, and lower-case t and z are
  // accepted. Offsets are taken off to reach UTC, so 10:30+01:00 and 04:00-05:30 both equal base.
  // Half a second before the epoch is seconds -1 with a positive fraction. Refused are a missing
  // zone, a dot with no digits, 30 February, hour 24, a one-digit offset hour, plain text and the
  // empty string.
  const Case cases[] = {
      {"2026-03-01T09:30:05Z", internal::EventInstant{base, 0}},
      {"2026-03-01T09:30:05.12Z", internal::EventInstant{base, 120000000}},
      {"2026-03-01T09:30:05.123456789Z", internal::EventInstant{base, 123456789}},
      {"2026-03-01T09:30:05.1234567891Z", internal::EventInstant{base, 123456789}},
      {"2026-03-01t09:30:05z", internal::EventInstant{base, 0}},
      {"2026-03-01T10:30:05+01:00", internal::EventInstant{base, 0}},
      {"2026-03-01T04:00:05-05:30", internal::EventInstant{base, 0}},
      {"1969-12-31T23:59:59.5Z", internal::EventInstant{-1, 500000000}},
      {"2026-03-01T09:30:05", std::nullopt},
      {"2026-03-01T09:30:05.Z", std::nullopt},
      {"2026-02-30T09:30:05Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T09:30:05+1:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<internal::EventInstant> got = internal::parseEventInstant(c.text);
    // Presence must match before the fields are compared, so a wrong nullopt never dereferences.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->seconds, c.want->seconds);
      EXPECT_EQ(got->nanos, c.want->nanos);
    }
  }
}

TEST(EventInstant, SortPutsUnreadableTimesLast) {
  std::vector<domain::Event> events(5);
  const char* texts[] = {"zzz", "2026-03-01T09:30:05Z", "2026-03-01T10:30:05.5+01:00", "aaa",
                         "2026-03-01T09:30:04.999999999Z"};
  for (int i = 0; i < 5; ++i)
    events[i].occurredAt = texts[i];
  // Readable times come first, newest first, compared as instants, so 10:30:05.5+01:00 (09:30:05.5
  // UTC) beats 09:30:05Z. The two unreadable texts come last, zzz before aaa.
  internal::sortNewestFirst(events);
  EXPECT_EQ(occurredAts(events),
            (std::vector<std::string>{"2026-03-01T10:30:05.5+01:00", "2026-03-01T09:30:05Z",
                                      "2026-03-01T09:30:04.999999999Z", "zzz", "aaa"}));
}

TEST_F(EventsTest, FiltersAndLimit) {
  // Each event falls in a different second, so their order is clear.
  record(at(1, 1), "variable.created", "local", "A");
  record(at(1, 2), "env.pushed", "local");
  record(at(1, 3), "variable.updated", "local", "A");
  record(at(1, 4), "variable.updated", "local", "B");
  record(at(1, 5), "variable.updated", "production", "A");
  record(at(1, 6), "access.request.created");  // a request for all environments
  struct Case {
    std::string environment, key, action;
    int limit;
    std::vector<std::string> actions;  // newest first
  };
  // The limit counts from the newest: 3 keeps three, and 10 (more than six) returns all.
  // Environment names must match exactly, so Local finds nothing, and an unknown environment gives
  // an empty list, not an error.
  const Case cases[] = {
      {"",
       "",
       "",
       0,
       {"access.request.created", "variable.updated", "variable.updated", "variable.updated",
        "env.pushed", "variable.created"}},
      {"", "", "", 3, {"access.request.created", "variable.updated", "variable.updated"}},
      {"",
       "",
       "",
       10,
       {"access.request.created", "variable.updated", "variable.updated", "variable.updated",
        "env.pushed", "variable.created"}},
      // A key filter leaves out the environment-wide push that included the key.
      {"local", "A", "", 0, {"variable.updated", "variable.created"}},
      {"", "A", "variable.updated", 0, {"variable.updated", "variable.updated"}},
      {"local", "", "", 2, {"variable.updated", "variable.updated"}},
      {"production", "", "", 0, {"variable.updated"}},
      {"", "", "env.pushed", 0, {"env.pushed"}},
      {"staging", "", "", 0, {}},
      {"Local", "", "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment + "/" + c.key + "/" + c.action + "/" + std::to_string(c.limit));
    std::vector<std::string> actions;
    for (const domain::Event& e : history(c.environment, c.key, c.action, c.limit))
      actions.push_back(e.action);
    EXPECT_EQ(actions, c.actions);
  }
}

TEST_F(EventsTest, UnreadableFilesAreSkippedBadEventsFailTheHistory) {
  record(at(0), "env.pushed", "local");
  const std::string dir = layout::eventsDir(project_.Root());
  // A body that is not JSON, a directory with a .json name and a .txt file are all skipped without
  // error, leaving the one real event.
  std::ofstream(dir + "/corrupt.json") << "{ not json";
  std::filesystem::create_directory(dir + "/folder.json");
  std::ofstream(dir + "/notes.txt") << "{}";
  EXPECT_EQ(history().size(), 1u);

  const domain::Event good = history().at(0);
  struct Case {
    const char* name;
    void (*edit)(domain::Event&);
    std::string message;
  };
  const std::string missingDevice =
      "open " + layout::devicePath(project_.Root(), "dev_gone") + ": no such file or directory";
  // Clearing both signer ids gives its own message. Clearing only deviceId is not reported as a
  // missing signer, but the signature then fails. A signer with no device file fails on opening
  // that file.
  const Case cases[] = {
      {"tampered", [](domain::Event& e) { e.details["created"] = domain::JSON::Int(9); },
       "event env.pushed signature could not be verified"},
      {"unsigned", [](domain::Event& e) { e.clientSig.clear(); },
       "event env.pushed is missing a signature"},
      {"no signer",
       [](domain::Event& e) {
         e.deviceId.clear();
         e.actorDeviceId.clear();
       },
       "event env.pushed is missing a signer device"},
      {"signer from deviceId only", [](domain::Event& e) { e.deviceId.clear(); },
       "event env.pushed signature could not be verified"},
      {"signer without device file", [](domain::Event& e) { e.deviceId = "dev_gone"; },
       missingDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Event edited = good;
    c.edit(edited);
    EXPECT_EQ(repo_.verifyEvent(edited).Message(), c.message);
    // The edited event goes to the same file for each row, replacing the previous one.
    ASSERT_FALSE(layout::writeRecordAtomic(dir + "/edited.json", edited, layout::kPublicFileMode));
    // One bad event fails the whole history with the message verifyEvent gave.
    Result<std::vector<domain::Event>> got = repo_.History("", "", "", 0);
    EXPECT_EQ(got.Err().Message(), c.message);
    // Even with a filter that would leave the bad event out.
    EXPECT_EQ(repo_.History("staging", "", "", 0).Err().Message(), c.message);
  }
  // With the bad file removed, history reads the one good event again.
  std::filesystem::remove(dir + "/edited.json");
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(EventsTest, MissingDirectoryIsAnEmptyHistory) {
  // Reading history does not create the events directory.
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(std::filesystem::exists(layout::eventsDir(project_.Root())));
}

TEST(EventsOutsideGit, HaveNoGitHead) {
  ScratchProject project;
  // Removing .git leaves the project outside any checkout.
  std::filesystem::remove_all(project.Root() + "/.git");
  security::NewIdentity owner = project.Owner();
  Repository repo(project.Root(), layout::manifestPath(project.Root()), project.Manifest(),
                  owner.identity, project.Store(), project.Store().Path(kProjectId));
  ASSERT_FALSE(repo.recordEvent("device.joined", "", "", {}));
  Result<std::vector<domain::Event>> events = repo.History("", "", "", 0);
  ASSERT_TRUE(events.Ok()) << events.Err().Message();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].gitHead, "");
  // An empty gitHead is left out of the JSON entirely, not written as an empty string.
  EXPECT_EQ(domain::ToJSON((*events)[0]).Find("gitHead"), nullptr);
}

TEST_F(EventsTest, SymlinkedEventsDirectoryIsRefused) {
  testutil::TempDir elsewhere;
  // The events directory itself is a link to another temporary directory.
  std::filesystem::create_directory_symlink(elsewhere.Path(), layout::eventsDir(project_.Root()));
  EXPECT_EQ(repo_.recordEvent("device.joined", "", "", {}).Message(),
            "refusing to use symlinked Quillsafe state path " + layout::eventsDir(project_.Root()));
  // Nothing is written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
}

}  // namespace
}  // namespace quillsafe::store
