// The setup command through the built binary, without a terminal: results by flags, refusals
// that write nothing, the .env import and the follow-ups that flags ask for.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::ChildResult;
using testutil::Exists;
using testutil::ReadAll;

// Fixture for the setup tests; the keystore option given to ProjectTest is the directory name that
// keystore() below joins onto the test directory, so key paths and refusals can be checked against
// it.
class Setup : public testutil::ProjectTest {
 protected:
  Setup() : ProjectTest({.keystore = "identities"}) {}

  // Where setup is expected to keep the local key: ByFlags checks that keyPath starts with it, and
  // ContradictoryFlags checks that a refused run never creates it.
  std::string keystore() const { return dir_.Join("identities"); }

  // runJSON runs setup with --json and parses its output.
  nlohmann::ordered_json runJSON(std::vector<std::string> args) {
    // The command word goes first and --json last, so callers pass only their own flags, in their
    // own order.
    args.insert(args.begin(), "setup");
    args.push_back("--json");
    ChildResult got = Run(args);
    // These are EXPECTs rather than ASSERTs, so a failed run is recorded and the parsed document
    // is still returned for the caller's checks.
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    // Passing false for allow_exceptions makes bad output yield a discarded value instead of
    // throwing, so the next check can report the raw text.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(got.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << got.out;
    return doc;
  }

  // removeProject deletes the state directory: records of a replaced project would otherwise
  // stay behind and refuse to be overwritten by the new one.
  void removeProject() { std::filesystem::remove_all(Path(".quillsafe")); }

  // Binary mode keeps the text byte for byte and an existing file is truncated; the temporary
  // stream is closed at the end of the statement, before any later Run reads the file.
  void writeProjectFile(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
};

// ordered_json keeps members in the order they were parsed, so this list reflects the order the
// binary printed them in, which the tests compare exactly.
std::vector<std::string> memberNames(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items())
    names.push_back(item.key());
  return names;
}

// The first --env is split at the comma and trimmed, and the second, " ,", adds nothing, so
// exactly local and staging remain, as the environments check below shows.
TEST_F(Setup, ByFlagsPrintsTheResultWithSortedMembers) {
  nlohmann::ordered_json doc = runJSON(
      {"--name", "demo", "--env", "local, staging", "--env", " ,", "--device-name", "test"});
  // The top-level members come out in alphabetical order.
  EXPECT_EQ(memberNames(doc), (std::vector<std::string>{"created", "deviceId", "keyPath",
                                                        "manifestPath", "project"}));
  EXPECT_EQ(doc["created"], true);
  EXPECT_EQ(doc["manifestPath"], Path(".quillsafe/quillsafe.yaml"));
  EXPECT_TRUE(Exists(doc["keyPath"].get<std::string>()));
  EXPECT_THAT(doc["keyPath"].get<std::string>(), testing::StartsWith(keystore()));
  EXPECT_FALSE(doc["deviceId"].get<std::string>().empty());

  const nlohmann::ordered_json& project = doc["project"];
  // The project members are not alphabetical; this pins their fixed order instead.
  EXPECT_EQ(memberNames(project),
            (std::vector<std::string>{"schema", "id", "name", "language", "framework",
                                      "packageManager", "deployTarget", "activityMode", "auditEnvs",
                                      "environments", "scanLevel", "scanIgnores"}));
  EXPECT_EQ(project["name"], "demo");
  // With no --language hint the member is still present, as an empty string.
  EXPECT_EQ(project["language"], "");
  EXPECT_EQ(project["activityMode"], "minimal");
  EXPECT_TRUE(project["auditEnvs"].is_array());
  EXPECT_TRUE(project["scanIgnores"].is_array());
  // When an environment is named after a known type, such as local or staging here, that type is
  // used.
  EXPECT_EQ(project["environments"],
            nlohmann::ordered_json::parse(R"({"local": {"name": "local", "type": "local"},
                                              "staging": {"name": "staging", "type": "staging"}})"));
  EXPECT_TRUE(Exists(Path(".quillsafe/quillsafe.yaml")));
}

// Without --name and --env, the name falls back and a single environment, default of type local,
// is created.
TEST_F(Setup, HintsAreStoredAndDefaultsApply) {
  nlohmann::ordered_json doc =
      runJSON({"--language", "php", "--framework", "laravel", "--package-manager", "composer",
               "--deploy-target", "forge", "--activity-mode", "full", "--no-metadata"});
  const nlohmann::ordered_json& project = doc["project"];
  EXPECT_EQ(project["name"], "project");  // the directory's name
  EXPECT_EQ(project["language"], "php");
  EXPECT_EQ(project["framework"], "laravel");
  EXPECT_EQ(project["packageManager"], "composer");
  EXPECT_EQ(project["deployTarget"], "forge");
  EXPECT_EQ(project["activityMode"], "full");
  EXPECT_EQ(project["environments"],
            nlohmann::ordered_json::parse(R"({"default": {"name": "default", "type": "local"}})"));
}

// The refused second run must leave the manifest byte-identical; the forced run then makes a new
// project id and a new device id, not reused ones.
TEST_F(Setup, RefusesAnInitializedProjectUnlessForced) {
  nlohmann::ordered_json first = runJSON({"--name", "demo", "--device-name", "test"});
  const std::string manifest = ReadAll(Path(".quillsafe/quillsafe.yaml"));

  ChildResult again = Run({"setup", "--name", "other", "--device-name", "test", "--json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "Error: Quillsafe is already initialized; pass --force to replace the local "
            "manifest\n");
  // The manifest is compared with its text from before the refused run, which shows that refusing
  // writes nothing.
  EXPECT_EQ(ReadAll(Path(".quillsafe/quillsafe.yaml")), manifest);

  nlohmann::ordered_json forced = runJSON({"--name", "other", "--device-name", "test", "--force"});
  EXPECT_EQ(forced["project"]["name"], "other");
  EXPECT_NE(forced["project"]["id"], first["project"]["id"]);
  EXPECT_NE(forced["deviceId"], first["deviceId"]);
}

// Each case holds one pair of opposing flags, and some hold further conflicts; the expected
// message shows which check runs first: seed-dotenv before create-example, create-example and
// agent-instructions before adopt-prompt, and the adopt-prompt pair before adopt-prompt with
// --json.
TEST_F(Setup, ContradictoryFlagsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--seed-dotenv", "--no-seed-dotenv", "--create-example", "--no-create-example"},
       "pass --seed-dotenv or --no-seed-dotenv, not both"},
      {{"--create-example", "--no-create-example", "--adopt-prompt", "--no-adopt-prompt"},
       "pass --create-example or --no-create-example, not both"},
      {{"--agent-instructions", "--no-agent-instructions", "--adopt-prompt", "--json"},
       "pass --agent-instructions or --no-agent-instructions, not both"},
      {{"--adopt-prompt", "--no-adopt-prompt", "--json"},
       "pass --adopt-prompt or --no-adopt-prompt, not both"},
      {{"--adopt-prompt", "--json"},
       "pass --adopt-prompt without --json; adoption prompts are plain text output"},
      {{"--example-values", "Bogus"},
       "invalid example value mode \"Bogus\"; use blank, non-sensitive, or all"},
  };
  // A .env exists so the import flags would have something to read; even so, no state directory,
  // AGENTS.md or keystore may appear.
  writeProjectFile(".env", "A=1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"setup", "--name", "demo", "--device-name", "test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult got = Run(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Error: " + c.message + "\n");
    // Each refusal must come before any write, so the next case also starts from an empty
    // directory.
    EXPECT_FALSE(Exists(Path(".quillsafe")));
    EXPECT_FALSE(Exists(Path("AGENTS.md")));
    EXPECT_FALSE(Exists(keystore()));
  }
}

TEST_F(Setup, ExampleValueSpellingsAreAccepted) {
  // Case, surrounding spaces and hyphens are not significant, several synonyms are accepted, and
  // an empty value is accepted too.
  for (const char* mode : {"", " SAFE ", "nonsensitive", "Non-Sensitive", "blank", "empty", "none",
                           "key-only", "keys-only", "all"}) {
    SCOPED_TRACE(mode);
    // --force lets every run after the first replace the project left by the one before.
    ChildResult got =
        Run({"setup", "--device-name", "test", "--example-values", mode, "--force", "--json"});
    EXPECT_EQ(got.status, 0) << got.err;
  }
}

TEST_F(Setup, SeedsDefaultFromDotenv) {
  // B is set twice and the later line wins, as the pull below shows; the quoted value keeps its
  // quotes on the way back out.
  writeProjectFile(".env", "B=two\nA=\"one value\"\n# C=commented\nB=second\n");
  nlohmann::ordered_json doc = runJSON({"--device-name", "test", "--seed-dotenv"});
  // seededFrom is present only when an import happened, and it sorts last.
  EXPECT_EQ(memberNames(doc), (std::vector<std::string>{"created", "deviceId", "keyPath",
                                                        "manifestPath", "project", "seededFrom"}));
  const nlohmann::ordered_json& seeded = doc["seededFrom"];
  EXPECT_EQ(seeded["environment"], "default");
  EXPECT_EQ(seeded["file"], ".env");
  // The store is new, so nothing can be updated, deleted or unchanged; every key counts as
  // created.
  EXPECT_EQ(seeded["updated"], nlohmann::ordered_json::array());
  EXPECT_EQ(seeded["deleted"], nlohmann::ordered_json::array());
  EXPECT_EQ(seeded["unchanged"], nlohmann::ordered_json::array());
  std::vector<std::string> created = seeded["created"].get<std::vector<std::string>>();
  EXPECT_THAT(created, testing::UnorderedElementsAre("A", "B", "C"));

  // The values come back out of the store.
  ChildResult pulled = Run({"env", "pull", "--env", "default", "--file", ".env.pulled"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  const std::string text = ReadAll(Path(".env.pulled"));
  EXPECT_THAT(text, HasSubstr("B=second"));
  EXPECT_THAT(text, HasSubstr("A=\"one value\""));
  EXPECT_THAT(text, Not(HasSubstr("\nC=commented")));
}

TEST_F(Setup, DotenvIsReadOnlyForTheDefaultEnvironmentAndAsAFile) {
  // A link that loops cannot be looked at: reading it would fail the command.
  ASSERT_EQ(::symlink(".env", Path(".env").c_str()), 0);
  // With only production listed there is no default environment, so .env is never opened and the
  // looping link does no harm.
  nlohmann::ordered_json doc =
      runJSON({"--env", "production", "--device-name", "t", "--seed-dotenv"});
  EXPECT_FALSE(doc.contains("seededFrom"));
  EXPECT_FALSE(doc["project"]["environments"].contains("default"));

  // The default environment exists here, so opening .env is attempted and fails, and the error
  // names the file; --force is needed because the previous run left a project.
  ChildResult failed = Run({"setup", "--device-name", "t", "--seed-dotenv", "--force", "--json"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr(".env"));

  ASSERT_EQ(::unlink(Path(".env").c_str()), 0);
  // A directory named .env is not a file: the run succeeds and imports nothing.
  ASSERT_EQ(::mkdir(Path(".env").c_str(), 0755), 0);
  doc = runJSON({"--device-name", "t", "--seed-dotenv", "--force"});
  EXPECT_FALSE(doc.contains("seededFrom"));

  // Without --seed-dotenv and without a terminal nothing is imported.
  ASSERT_EQ(::rmdir(Path(".env").c_str()), 0);
  writeProjectFile(".env", "A=1\n");
  doc = runJSON({"--device-name", "t", "--force"});
  EXPECT_FALSE(doc.contains("seededFrom"));
  // Only with --seed-dotenv is the regular file imported.
  doc = runJSON({"--device-name", "t", "--force", "--seed-dotenv", "--no-create-example"});
  EXPECT_TRUE(doc.contains("seededFrom"));
}

// reportTail is what follows the banner and its rule.
std::string reportTail(const std::string& out) {
  // The rule is 60 dashes between blank lines; if it is not found the empty result makes the
  // StartsWith check below fail and print the output.
  const std::string rule = "\n\n" + std::string(60, '-') + "\n\n";
  const std::size_t at = out.find(rule);
  if (at == std::string::npos) return "";
  return out.substr(at + rule.size());
}

// Each case removes .env and the state directory first, so every run is a fresh setup; the
// expected lines are those after the Local key line.
TEST_F(Setup, ReportLines) {
  struct Case {
    const char* name;
    const char* dotenv;  // nullptr: no .env
    std::vector<std::string> flags;
    std::string lines;
  };
  // Without an import the follow-up suggests pushing the file; after one it suggests reviewing the
  // difference instead.
  const std::string add =
      "Next: add variables with `quillsafe env push --env default --file .env`.\n";
  const std::string review = "Next: review with `quillsafe env diff --env default --file .env`.\n";
  const Case cases[] = {
      {"no seed", nullptr, {}, add},
      {"not asked to import", "A=1\n", {}, add},
      {"empty file", "# nothing yet\n", {"--seed-dotenv"}, "No variables found in .env.\n" + add},
      {"imported",
       "A=1\nB=2\n",
       {"--seed-dotenv"},
       "Imported 2 variables from .env into default.\n" + review},
      {"example asked for",
       "A=1\nAPI_TOKEN=t0k3n\n",
       {"--seed-dotenv", "--create-example"},
       "Imported 2 variables from .env into default.\n\nNo .env.example file was found.\n"
       "Created .env.example with 2 keys.\nKept example values for 1 non-sensitive key.\n"
       "Blanked 1 sensitive-looking value.\n\n" +
           review},
      {"example declined",
       "A=1\n",
       {"--seed-dotenv", "--no-create-example"},
       "Imported 1 variables from .env into default.\n" + review},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path(".env").c_str());
    removeProject();
    if (c.dotenv != nullptr) writeProjectFile(".env", c.dotenv);
    std::vector<std::string> args = {"setup", "--name", "demo", "--device-name", "test"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ChildResult got = Run(args);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");  // no progress lines without a terminal
    const std::string manifest = "Manifest: " + Path(".quillsafe/quillsafe.yaml") + "\n";
    const std::string tail = reportTail(got.out);
    ASSERT_THAT(tail, testing::StartsWith("Initialized Quillsafe for demo.\n" + manifest +
                                          "Local key: " + keystore()));
    // The key path varies, so comparison starts just after the end of the Local key line.
    const std::size_t keyEnd = tail.find('\n', tail.find("Local key: "));
    EXPECT_EQ(tail.substr(keyEnd + 1), c.lines);
    // Whether an example file should exist is read from the expected text, so the check agrees
    // with each case.
    const bool created = c.lines.find("Created .env.example") != std::string::npos;
    EXPECT_EQ(Exists(Path(".env.example")), created);
    if (created) {
      // A is kept and the value of API_TOKEN, counted as sensitive-looking, is blanked.
      EXPECT_EQ(ReadAll(Path(".env.example")), "A=1\nAPI_TOKEN=\n");
    }
    ::unlink(Path(".env.example").c_str());
  }
}

// Both cases start with an existing example; in text and JSON mode alike it suppresses the
// follow-up text and the example member, and its content stays unchanged.
TEST_F(Setup, ExistingExampleSuppressesTheFollowUp) {
  struct Case {
    const char* name;
    bool exampleExists;
    bool json;
  };
  const Case cases[] = {{"example exists", true, false}, {"example exists, json", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProjectFile(".env", "A=1\n");
    ::unlink(Path(".env.example").c_str());
    removeProject();
    if (c.exampleExists) writeProjectFile(".env.example", "A=\n");
    std::vector<std::string> args = {"setup", "--device-name", "t", "--seed-dotenv",
                                     "--create-example"};
    if (c.json) args.push_back("--json");
    ChildResult got = Run(args);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_THAT(got.out, Not(HasSubstr("No .env.example file was found.")));
    // Matching the quoted name covers the example member of the JSON output.
    EXPECT_THAT(got.out, Not(HasSubstr("\"example\"")));
    EXPECT_EQ(ReadAll(Path(".env.example")), "A=\n");
  }
}

// With --json there is no prompt: --create-example alone writes the file, and the value mode shown
// is non-sensitive since none was given.
TEST_F(Setup, JsonCreatesTheExampleWithoutAsking) {
  writeProjectFile(".env", "A=1\nDB_PASSWORD=hunter2\n");
  ChildResult got =
      Run({"setup", "--device-name", "t", "--seed-dotenv", "--create-example", "--json"});
  ASSERT_EQ(got.status, 0) << got.err;
  // A plain json object compares without regard to member order, unlike ordered_json.
  const nlohmann::json doc = nlohmann::json::parse(got.out);
  EXPECT_TRUE(doc.contains("seededFrom"));
  EXPECT_EQ(doc["example"], nlohmann::json::parse(R"({"file": ".env.example",
      "valueMode": "non-sensitive", "keys": ["A", "DB_PASSWORD"], "keptValues": 1,
      "blankedValues": 1, "written": true})"));
  EXPECT_EQ(ReadAll(Path(".env.example")), "A=1\nDB_PASSWORD=\n");
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(testutil::ModeOf(Path(".env.example")) & 0777, 0644u);
}

TEST_F(Setup, AgentInstructionsFlagWritesAgentsFile) {
  ChildResult guidance = Run({"agent", "instructions"});
  ASSERT_EQ(guidance.status, 0);
  // The expected block is the agent instructions output wrapped in start and end markers.
  const std::string block =
      "<!-- quillsafe:start -->\n" + guidance.out + "<!-- quillsafe:end -->\n";

  ChildResult got = Run({"setup", "--device-name", "t", "--agent-instructions"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.out, HasSubstr("Updated AGENTS.md.\n"));
  // A new file holds exactly the block.
  EXPECT_EQ(ReadAll(Path("AGENTS.md")), block);

  writeProjectFile("AGENTS.md", "# Notes\n");
  // An existing AGENTS.md keeps its text and gets a blank line and then the block; --force is
  // needed because the first run left a project.
  nlohmann::ordered_json doc = runJSON({"--device-name", "t", "--agent-instructions", "--force"});
  EXPECT_EQ(doc["agentInstructions"],
            nlohmann::ordered_json::parse(R"({"file": "AGENTS.md", "written": true})"));
  // agentInstructions sorts first among the top-level members.
  EXPECT_EQ(memberNames(doc).front(), "agentInstructions");
  EXPECT_EQ(ReadAll(Path("AGENTS.md")), "# Notes\n\n" + block);

  // Without the flag and without a terminal the file is left alone.
  ::unlink(Path("AGENTS.md").c_str());
  // With the flag absent and no terminal, nothing is asked and no file is written.
  got = Run({"setup", "--device-name", "t", "--force"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_FALSE(Exists(Path("AGENTS.md")));
}

TEST_F(Setup, AdoptPromptFlagPrintsTheDefaultSections) {
  // The output of adopt --yes is the reference text that --adopt-prompt should end with.
  ChildResult adopt = Run({"adopt", "--yes"});
  ASSERT_EQ(adopt.status, 0) << adopt.err;
  ChildResult got = Run({"setup", "--device-name", "t", "--adopt-prompt"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(got.out, testing::EndsWith(adopt.out));
  got = Run({"setup", "--device-name", "t", "--force"});
  // Without the flag that text does not appear.
  EXPECT_THAT(got.out, Not(HasSubstr(adopt.out)));
}

}  // namespace
}  // namespace quillsafe
