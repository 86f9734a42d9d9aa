// Two machines share one project through nothing but git: each has its own home and identity
// store and its own clone of a bare remote, and every step is a real commit, push and pull.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/pty.h"
#include "testing/temp_dir.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::ReadAll;
using testutil::RunChild;
using testutil::RunQuillsafe;
using testutil::WriteText;

// The values machine A pushes to staging; none needs quoting, so a pulled file reads line by
// line.
const std::map<std::string, std::string> kStaging = {
    {"APP_NAME", "shop"}, {"DB_PASSWORD", "first-s3cret"}, {"STRIPE_KEY", "sk_staging_42"}};

// Splits each line at its first '=', so a value may contain more; lines starting with '#' and
// lines with no '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> parseLines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // An empty line has no '=', so it is skipped before its first character is read.
    if (eq != std::string::npos && line[0] != '#') values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// One simulated machine: options carry the clone as working directory and an environment with that
// machine's own home, identity store and git identity, so every Run and Git call acts as that
// machine.
struct Machine {
  std::string name;
  std::string root;  // the clone
  ChildOptions options;

  ChildResult Run(const std::vector<std::string>& args) const {
    return RunQuillsafe(args, options);
  }
  ChildResult Git(const std::vector<std::string>& args) const {
    // argv[0] is git, followed by the given arguments; the program is run by absolute path with
    // the machine's options.
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back("git");
    for (const std::string& arg : args)
      argv.push_back(arg);
    return RunChild("/usr/bin/git", argv, options);
  }
};

class TwoMachines : public testing::Test {
 protected:
  // Creates the bare remote and both machines, but clones only for A; B clones in each test once A
  // has published.
  void SetUp() override {
    ASSERT_FALSE(testutil::BinaryPath().empty()) << "QS_BINARY is unset";
    // Staging is production-like: reading it needs the local user's confirmation. As root, a
    // PAM service whose first module lets root through stands in for typing a password.
    if (::getuid() != 0 || ::access("/etc/pam.d/runuser", R_OK) != 0) {
      // Without root or that PAM service the staging confirmation cannot pass, so the whole test
      // is skipped rather than failed.
      GTEST_SKIP() << "needs root and the runuser PAM service to pass the confirmation";
    }
    const std::string remote = dir_.Join("remote.git");
    ChildResult bare = RunChild("/usr/bin/git", {"git", "init", "-q", "--bare", remote});
    ASSERT_EQ(bare.status, 0) << bare.err;
    a_ = machine("a");
    b_ = machine("b");
    ChildOptions here = a_.options;
    // The clone does not exist yet, so git runs from the temporary directory and creates it.
    here.cwd = dir_.Path();
    ChildResult clone = RunChild("/usr/bin/git", {"git", "clone", "-q", remote, a_.root}, here);
    ASSERT_EQ(clone.status, 0) << clone.err;
  }

  Machine machine(const std::string& name) const {
    Machine m;
    m.name = name;
    m.root = dir_.Join(name);
    const std::string home = dir_.Join(name + "-home");
    std::filesystem::create_directories(home);
    m.options.cwd = m.root;
    // The author and committer variables let commits succeed without any git configuration, and
    // GIT_CONFIG_NOSYSTEM keeps the system-wide git config out.
    m.options.env = {{"NO_COLOR", "1"},
                     {"HOME", home},
                     {"QUILLSAFE_KEYSTORE", dir_.Join(name + "-identities")},
                     {"QUILLSAFE_CI_TOKEN", std::nullopt},
                     {"QUILLSAFE_PAM_SERVICE", "runuser"},
                     {"GIT_AUTHOR_NAME", name},
                     {"GIT_AUTHOR_EMAIL", name + "@example.test"},
                     {"GIT_COMMITTER_NAME", name},
                     {"GIT_COMMITTER_EMAIL", name + "@example.test"},
                     {"GIT_CONFIG_NOSYSTEM", "1"}};
    return m;
  }

  // Commit everything under .quillsafe/ and push it.
  static void Publish(const Machine& m, const std::string& message) {
    // Only .quillsafe is staged, so the plain .env files written in the clones are never
    // committed.
    ChildResult add = m.Git({"add", "-A", ".quillsafe"});
    ASSERT_EQ(add.status, 0) << add.err;
    ChildResult commit = m.Git({"commit", "-q", "-m", message});
    ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
    // -u sets the upstream on the first push, which the plain pull in Fetch relies on later.
    ChildResult push = m.Git({"push", "-q", "-u", "origin", "HEAD"});
    ASSERT_EQ(push.status, 0) << push.err;
  }

  static void Fetch(const Machine& m) {
    // --ff-only fails instead of merging when histories diverge, so each machine must Fetch before
    // it changes and publishes again.
    ChildResult pull = m.Git({"pull", "-q", "--ff-only"});
    ASSERT_EQ(pull.status, 0) << pull.err;
  }

  // A pull of staging at a terminal, where the confirmation passes; returns the exit status
  // and leaves the terminal's text in output.
  static int PullAtTerminal(const Machine& m, const std::string& file, std::string& output) {
    // The paths are passed as positional arguments after sh, which is $0, rather than spliced into
    // the script; cd enters the clone, and exec makes quillsafe itself the process on the
    // terminal.
    testutil::PtyChild child(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" env pull --env staging --file \"$3\"", "sh",
         m.root, testutil::BinaryPath(), file},
        m.options.env);
    // -2 means the child never started, distinct from any status Wait returns.
    if (!child.Started()) return -2;
    const int status = child.Wait(std::chrono::seconds(30));
    output = child.Output();
    return status;
  }

  testutil::TempDir dir_;
  Machine a_;
  Machine b_;
};

// A sets up, pushes and publishes; B joins without a role, gets reader, and is then revoked, after
// which only A can read what A writes.
TEST_F(TwoMachines, JoinShareReadThenRevokeLocksTheOtherMachineOut) {
  // A sets the project up, pushes staging and publishes it.
  ChildResult setup =
      a_.Run({"setup", "--name", "shop", "--env", "local,staging", "--device-name", "laptop-a",
              "--no-agent-instructions", "--no-adopt-prompt", "--json"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  std::string staging;
  for (const auto& [key, value] : kStaging)
    staging += key + "=" + value + "\n";
  WriteText(a_.root + "/.env.staging", staging);
  ChildResult push = a_.Run({"env", "push", "--env", "staging", "--file", ".env.staging"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  ASSERT_NO_FATAL_FAILURE(Publish(a_, "Set up shop"));

  // B clones and joins: it exists as a device, but holds no role yet.
  ChildOptions here = b_.options;
  here.cwd = dir_.Path();
  ChildResult clone =
      RunChild("/usr/bin/git", {"git", "clone", "-q", dir_.Join("remote.git"), b_.root}, here);
  ASSERT_EQ(clone.status, 0) << clone.err;
  ChildResult join = b_.Run({"access", "join", "--name", "laptop-b", "--json"});
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  // The device id is taken by text search: the 36 characters after the first "id" member in the
  // join output, checked for the dev_ prefix.
  const std::string marker = "\"id\": \"";
  const auto at = join.out.find(marker);
  ASSERT_NE(at, std::string::npos) << join.out;
  const std::string deviceB = join.out.substr(at + marker.size(), 36);
  ASSERT_EQ(deviceB.rfind("dev_", 0), 0u) << join.out;
  std::string output;
  // Before any share B holds no role, so the pull fails and writes no file.
  EXPECT_NE(PullAtTerminal(b_, ".env.before", output), 0);
  EXPECT_FALSE(testutil::Exists(b_.root + "/.env.before"));
  // B publishes its join so that A, after fetching, can share with that device.
  ASSERT_NO_FATAL_FAILURE(Publish(b_, "Join as laptop-b"));

  // A shares staging with B as a reader.
  ASSERT_NO_FATAL_FAILURE(Fetch(a_));
  ChildResult share =
      a_.Run({"access", "share", "--device-id", deviceB, "--env", "staging", "--role", "reader"});
  ASSERT_EQ(share.status, 0) << share.out << share.err;
  EXPECT_THAT(share.out, HasSubstr("Shared laptop-b"));
  ASSERT_NO_FATAL_FAILURE(Publish(a_, "Share staging with laptop-b"));

  // B reads every value, and may not write.
  ASSERT_NO_FATAL_FAILURE(Fetch(b_));
  ASSERT_EQ(PullAtTerminal(b_, ".env.shared", output), 0) << output;
  EXPECT_EQ(parseLines(ReadAll(b_.root + "/.env.shared")), kStaging);
  WriteText(b_.root + "/.env.mine", "APP_NAME=hijacked\n");
  // As a reader B cannot push, and the run exits 1.
  ChildResult write = b_.Run({"env", "push", "--env", "staging", "--file", ".env.mine"});
  EXPECT_EQ(write.status, 1) << write.out;
  EXPECT_THAT(write.err, HasSubstr("does not have write access to staging"));
  ChildResult grants = b_.Run({"access", "grants", "--env", "staging", "--full"});
  ASSERT_EQ(grants.status, 0) << grants.err;
  EXPECT_THAT(grants.out, HasSubstr(deviceB));

  // A revokes B, which rotates staging's key, and writes a new value.
  ChildResult revoke = a_.Run(
      {"access", "revoke", "--device-id", deviceB, "--env", "staging", "--assume-yes", "--json"});
  ASSERT_EQ(revoke.status, 0) << revoke.out << revoke.err;
  EXPECT_THAT(revoke.out, HasSubstr("\"revoked\": true"));
  // The revoke output names staging's key file, which it rotated.
  EXPECT_THAT(revoke.out, HasSubstr(".quillsafe/environments/staging/key.json"));
  // The new value is pushed after the rotation, so it exists only under the new key.
  WriteText(a_.root + "/.env.staging", staging + "NEW_TOKEN=after-revoke-7\n");
  push = a_.Run({"env", "push", "--env", "staging", "--file", ".env.staging"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  ASSERT_NO_FATAL_FAILURE(Publish(a_, "Revoke laptop-b and add a token"));

  // B can no longer read staging, and says why; A still reads everything.
  ASSERT_NO_FATAL_FAILURE(Fetch(b_));
  // After fetching the revoke, B's pull fails with an error naming staging, and neither prints the
  // new value nor writes a file.
  EXPECT_EQ(PullAtTerminal(b_, ".env.after", output), 1) << output;
  EXPECT_THAT(output, HasSubstr("Error: "));
  EXPECT_THAT(output, HasSubstr("staging"));
  EXPECT_THAT(output, Not(HasSubstr("after-revoke-7")));
  EXPECT_FALSE(testutil::Exists(b_.root + "/.env.after"));

  // A still reads everything, the value added after the revoke included.
  ASSERT_EQ(PullAtTerminal(a_, ".env.check", output), 0) << output;
  std::map<std::string, std::string> expected = kStaging;
  expected["NEW_TOKEN"] = "after-revoke-7";
  EXPECT_EQ(parseLines(ReadAll(a_.root + "/.env.check")), expected);
}

// jsonText is the text member name of a --json output ("" when missing).
std::string jsonText(const std::string& json, const std::string& name) {
  // Only the first occurrence of the name is used, and the value ends at the next double quote.
  const std::string marker = "\"" + name + "\": \"";
  const auto at = json.find(marker);
  if (at == std::string::npos) return "";
  const auto end = json.find('"', at + marker.size());
  return json.substr(at + marker.size(), end - at - marker.size());
}

// B asks for staging writer through a committed request that A approves; a forged approval of a
// second request is ignored; then a CI token alone reads production until its revoke.
TEST_F(TwoMachines, ARequestIsApprovedThroughGitAndATokenAloneReadsProduction) {
  ChildResult setup =
      a_.Run({"setup", "--name", "shop", "--env", "staging,production", "--device-name", "laptop-a",
              "--no-agent-instructions", "--no-adopt-prompt", "--json"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  std::string staging;
  for (const auto& [key, value] : kStaging)
    staging += key + "=" + value + "\n";
  WriteText(a_.root + "/.env.staging", staging);
  WriteText(a_.root + "/.env.production", "API_KEY=live-9\nDB_URL=postgres://prod\n");
  for (const char* env : {"staging", "production"}) {
    ChildResult push = a_.Run({"env", "push", "--env", env, "--file", std::string(".env.") + env});
    ASSERT_EQ(push.status, 0) << push.out << push.err;
  }
  ASSERT_NO_FATAL_FAILURE(Publish(a_, "Set up shop"));

  // B joins and asks for staging writer through the repository.
  ChildOptions here = b_.options;
  here.cwd = dir_.Path();
  ChildResult clone =
      RunChild("/usr/bin/git", {"git", "clone", "-q", dir_.Join("remote.git"), b_.root}, here);
  ASSERT_EQ(clone.status, 0) << clone.err;
  // The id is not needed here, so join runs without --json.
  ASSERT_EQ(b_.Run({"access", "join", "--name", "laptop-b"}).status, 0);
  ChildResult request = b_.Run({"access", "requests", "create", "--env", "staging", "--role",
                                "writer", "--reason", "release duty", "--json"});
  ASSERT_EQ(request.status, 0) << request.out << request.err;
  const std::string requestId = jsonText(request.out, "requestId");
  ASSERT_EQ(requestId.rfind("req_", 0), 0u) << request.out;
  EXPECT_THAT(request.out, HasSubstr("\"state\": \"created\""));
  ASSERT_NO_FATAL_FAILURE(Publish(b_, "Request staging writer"));

  // A sees it pending (in a pipe nothing prompts), approves it by id and publishes.
  ASSERT_NO_FATAL_FAILURE(Fetch(a_));
  ChildResult status = a_.Run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("Requests      1 pending"));
  EXPECT_THAT(status.out, HasSubstr("Pending requests"));
  ChildResult statusJson = a_.Run({"status", "--json"});
  ASSERT_EQ(statusJson.status, 0) << statusJson.err;
  EXPECT_THAT(statusJson.out, HasSubstr(requestId));
  // Status lists the pending request by id but does not expose its client_sig field.
  EXPECT_THAT(statusJson.out, Not(HasSubstr("client_sig")));
  ChildResult list = a_.Run({"access", "requests", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("laptop-b"));
  EXPECT_THAT(list.out, HasSubstr("pending"));
  ChildResult approve = a_.Run({"access", "requests", "approve", requestId});
  ASSERT_EQ(approve.status, 0) << approve.out << approve.err;
  EXPECT_THAT(approve.out, HasSubstr("Approved access request"));
  ASSERT_NO_FATAL_FAILURE(Publish(a_, "Approve laptop-b for staging"));

  // B writes a value and reads staging in full.
  ASSERT_NO_FATAL_FAILURE(Fetch(b_));
  // As an approved writer B can now push; the file holds all of staging plus one new key.
  WriteText(b_.root + "/.env.mine", staging + "FROM_B=written-by-b\n");
  ChildResult write = b_.Run({"env", "push", "--env", "staging", "--file", ".env.mine"});
  ASSERT_EQ(write.status, 0) << write.out << write.err;
  std::string output;
  ASSERT_EQ(PullAtTerminal(b_, ".env.read", output), 0) << output;
  std::map<std::string, std::string> expected = kStaging;
  expected["FROM_B"] = "written-by-b";
  EXPECT_EQ(parseLines(ReadAll(b_.root + "/.env.read")), expected);

  // A review pasted in by hand from the approved request does not verify and grants nothing.
  ChildResult second =
      b_.Run({"access", "requests", "create", "--env", "production", "--role", "reader", "--json"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  const std::string forgedPath = b_.root + "/" + jsonText(second.out, "requestPath");
  const std::string approved = ReadAll(b_.root + "/" + jsonText(request.out, "requestPath"));
  std::string forged = ReadAll(forgedPath);
  // The review section of the approved request, from its review member to the end of the file, is
  // copied, its request id swapped for the second request's id, and spliced in place of the second
  // file's closing brace.
  std::string review = approved.substr(approved.find(",\n  \"review\""));
  review.replace(review.find(requestId), requestId.size(), jsonText(second.out, "requestId"));
  forged.replace(forged.rfind("\n}"), std::string::npos, review);
  WriteText(forgedPath, forged);
  // The copied review was made for the first request, so it does not verify; list --all shows the
  // second request as ignored with that reason.
  ChildResult ignored = b_.Run({"access", "requests", "list", "--all"});
  ASSERT_EQ(ignored.status, 0) << ignored.err;
  EXPECT_THAT(ignored.out, HasSubstr("Ignored requests:"));
  EXPECT_THAT(ignored.out, HasSubstr("access request review signature could not be verified"));
  WriteText(b_.root + "/.env.prod", "");
  // No production access was granted, so the run fails.
  ChildResult readProd = b_.Run({"env", "run", "--env", "production", "--", "true"});
  EXPECT_NE(readProd.status, 0);

  // A credential for production reader: a CI job with nothing but the token in a shallow clone.
  ChildResult create = a_.Run(
      {"access", "create", "--name", "ci-bot", "--kind", "ci", "--grant", "production", "--json"});
  ASSERT_EQ(create.status, 0) << create.out << create.err;
  const std::string token = jsonText(create.out, "token");
  const std::string credentialId = jsonText(create.out, "deviceId");
  ASSERT_EQ(token.rfind("quillsafe_credential_", 0), 0u) << create.out;
  ASSERT_NO_FATAL_FAILURE(Publish(a_, "Add the ci-bot credential"));
  ChildResult listed = a_.Run({"access", "list"});
  EXPECT_THAT(listed.out, HasSubstr("Credentials:"));
  EXPECT_THAT(listed.out, HasSubstr("ci-bot"));
  // No committed file under .quillsafe may contain the 60 characters of the token starting at
  // offset 40.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(a_.root + "/.quillsafe")) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(ReadAll(entry.path().string()), Not(HasSubstr(token.substr(40, 60))))
          << entry.path();
    }
  }

  const std::string ciRoot = dir_.Join("ci");
  const std::string ciHome = dir_.Join("ci-home");
  std::filesystem::create_directories(ciHome);
  ChildResult shallow = RunChild(
      "/usr/bin/git",
      {"git", "clone", "-q", "--depth", "1", "file://" + dir_.Join("remote.git"), ciRoot}, here);
  ASSERT_EQ(shallow.status, 0) << shallow.err;
  const char* path = std::getenv("PATH");
  // env -i clears the environment, so the binary runs with only PATH, the empty CI home and the
  // token, and no keystore variable, inside the shallow clone.
  auto ci = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env",
                                     "-i",
                                     std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                     "HOME=" + ciHome,
                                     "QUILLSAFE_CI_TOKEN=" + token,
                                     testutil::BinaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.cwd = ciRoot;
    return RunChild("/usr/bin/env", argv, options);
  };
  // printf prints both values joined by a bar with no newline, so the output compares exactly.
  ChildResult run = ci({"env", "run", "--env", "production", "--", "sh", "-c",
                        "printf '%s|%s' \"$API_KEY\" "
                        "\"$DB_URL\""});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "live-9|postgres://prod");
  ChildResult pull = ci({"env", "pull", "--env", "production", "--file", ".env.ci"});
  ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
  EXPECT_EQ(
      parseLines(ReadAll(ciRoot + "/.env.ci")),
      (std::map<std::string, std::string>{{"API_KEY", "live-9"}, {"DB_URL", "postgres://prod"}}));
  WriteText(ciRoot + "/.env.change", "API_KEY=from-ci\nDB_URL=postgres://prod\n");
  // The credential was created with only a production read grant here, so the push is refused with
  // exit 1.
  ChildResult refused = ci({"env", "push", "--env", "production", "--file", ".env.change"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_THAT(refused.err, HasSubstr("does not have write access to production"));
  // Runs with only a token write nothing into the home directory.
  EXPECT_TRUE(std::filesystem::is_empty(ciHome));
  ChildResult broken = ci({"status"});
  EXPECT_EQ(broken.status, 0) << broken.err;

  // Revoking the credential is an ordinary revoke: what is written afterwards stays unread.
  ChildResult revoke =
      a_.Run({"access", "revoke", "--device-id", credentialId, "--env", "all", "--assume-yes"});
  ASSERT_EQ(revoke.status, 0) << revoke.out << revoke.err;
  WriteText(a_.root + "/.env.production", "API_KEY=rotated-10\nDB_URL=postgres://prod\n");
  ASSERT_EQ(a_.Run({"env", "push", "--env", "production", "--file", ".env.production"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(Publish(a_, "Revoke ci-bot"));
  // The CI clone is updated with B's git environment, only the working directory changed.
  ChildOptions ciGit = here;
  ciGit.cwd = ciRoot;
  ASSERT_EQ(RunChild("/usr/bin/git", {"git", "pull", "-q", "--ff-only"}, ciGit).status, 0);
  ChildResult after =
      ci({"env", "run", "--env", "production", "--", "sh", "-c", "printf '%s' \"$API_KEY\""});
  // After pulling the revoke, the token's run fails and does not print the rotated value.
  EXPECT_NE(after.status, 0);
  EXPECT_THAT(after.out + after.err, Not(HasSubstr("rotated-10")));
}

}  // namespace
}  // namespace quillsafe
