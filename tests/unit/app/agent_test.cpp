/*
 * Exercises the agent and adopt commands. It covers the fixed guidance text and its marker-wrapped
 * block, upsertBlock merging that block into existing text, the file writer's refusal of links and
 * directories, the capabilities document, and how adoption-prompt sections are chosen from flags
 * or answers. run drives the whole command line with empty input and captures the status and both
 * streams. AgentTestPeer calls the runner's section resolver directly, with interactivity set by
 * the test.
 */
#include "app/agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/runner.h"
#include "base/files.h"
#include "base/streams.h"
#include "testing/temp_dir.h"

namespace quillsafe::app {

// Runs the adoption selection on a runner whose interactivity the test decides; string streams
// give the plain form of each question.
class AgentTestPeer {
 public:
  // in_, out_ and err_ are declared before runner_, so they are constructed first and already
  // exist when runner_ is built from them.
  AgentTestPeer(bool interactive, std::string input)
      : in_(std::move(input)), runner_({"quillsafe"}, in_, out_, err_) {
    // Overrides whatever interactivity the runner detected, so a test chooses between the question
    // path and the non-interactive path.
    runner_.interactive_ = interactive;
  }
  Result<AdoptSelection> Resolve(bool all, std::string_view sections, bool yes, bool ci) {
    return runner_.resolveAdoptSectionSelection(all, sections, yes, ci);
  }
  std::string Out() const { return out_.str(); }

 private:
  StringInput in_;
  StringOutput out_;
  StringOutput err_;
  Runner runner_;
};

namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::ScopedEnv;
using testutil::TempDir;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Input is empty, so a command that asks a question gets no answers.
Outcome run(const Args& args) {
  StringInput in;
  StringOutput out;
  StringOutput err;
  int status = Run(args, in, out, err);
  return {status, out.str(), err.str()};
}

// Keeps only the sections marked true, in the selection's own iteration order; the expected lists
// show that order as alphabetical.
std::vector<std::string> included(const AdoptSelection& selection) {
  std::vector<std::string> ids;
  for (const auto& [id, in] : selection) {
    if (in) ids.push_back(id);
  }
  return ids;
}

// Binary mode writes the bytes exactly, with no newline translation.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AgentGuidance, ThirteenLinesEndingInALineFeed) {
  const std::string& text = agentInstructions();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  EXPECT_THAT(text, testing::StartsWith("# Quillsafe\n\nUse Quillsafe for local encrypted "
                                        "environment management.\n\n- Prefer"));
  EXPECT_THAT(text, testing::EndsWith("explicitly documents otherwise.\n"));
  // The managed block is the guidance placed between a start marker line and an end marker line.
  EXPECT_EQ(agentManagedBlock(), "<!-- quillsafe:start -->\n" + text + "<!-- quillsafe:end -->\n");
}

// Blank or whitespace-only text is replaced by the block. Trailing blank lines collapse to one
// blank line before an appended block. A marked region is replaced in place, even when both
// markers share a line, and text after it loses extra trailing newlines. An end marker before the
// start, or a start with no end, counts as no block, so the block is appended after them.
TEST(UpsertBlock, InsertsReplacesAndKeepsTheRest) {
  const std::string block = "<!-- quillsafe:start -->\nnew\n<!-- quillsafe:end -->\n";
  struct Case {
    std::string existing, want;
  };
  const Case cases[] = {
      {"", block},
      {" \n\t\n", block},
      {"# Project\n\n\n", "# Project\n\n" + block},
      {"intro\n<!-- quillsafe:start -->\nold\n<!-- quillsafe:end -->\nafter\n\n",
       "intro\n<!-- quillsafe:start -->\nnew\n<!-- quillsafe:end -->\nafter\n"},
      {"<!-- quillsafe:start -->old<!-- quillsafe:end -->", block},
      {"<!-- quillsafe:end -->\nx <!-- quillsafe:start -->\n",
       "<!-- quillsafe:end -->\nx <!-- quillsafe:start -->\n\n" + block},
      {"only <!-- quillsafe:start -->\n", "only <!-- quillsafe:start -->\n\n" + block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    EXPECT_EQ(upsertBlock(c.existing, block), c.want);
    // Running twice changes nothing, except where stray markers make the second run see them.
    if (c.existing.find("x <!--") == std::string::npos && !c.existing.starts_with("only")) {
      EXPECT_EQ(upsertBlock(c.want, block), c.want);
    }
  }
}

// A falsy Error means success. The first write creates the file with only the block, and a second
// write leaves it byte-identical. The file mode is 0644. Existing text without a block keeps its
// content, with the block appended after one blank line.
TEST(AgentInstructionsFile, WritesOnceAndAgainTheSame) {
  TempDir dir;
  const std::string path = dir.Join("AGENTS.md");
  EXPECT_FALSE(agentInstructionsManagedBlockExists(path));
  ASSERT_FALSE(writeAgentInstructionsFile(path));
  EXPECT_EQ(*ReadFile(path), agentManagedBlock());
  ASSERT_FALSE(writeAgentInstructionsFile(path));
  EXPECT_EQ(*ReadFile(path), agentManagedBlock());
  EXPECT_TRUE(agentInstructionsManagedBlockExists(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  writeFile(path, "# Notes\n");
  ASSERT_FALSE(writeAgentInstructionsFile(path));
  EXPECT_EQ(*ReadFile(path), "# Notes\n\n" + agentManagedBlock());
}

// A write through a symlink is refused and the link's target keeps its text; the block check also
// reports false for the link. A directory at the path is refused with its own message.
TEST(AgentInstructionsFile, RefusesLinksAndDirectories) {
  TempDir dir;
  const std::string target = dir.Join("real.md");
  writeFile(target, "keep\n");
  const std::string link = dir.Join("AGENTS.md");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Error err = writeAgentInstructionsFile(link);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refusing to write AGENTS.md through symlinked path " + link);
  EXPECT_EQ(*ReadFile(target), "keep\n");
  EXPECT_FALSE(agentInstructionsManagedBlockExists(link));

  const std::string sub = dir.Join("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  Error dirErr = writeAgentInstructionsFile(sub);
  ASSERT_TRUE(dirErr);
  EXPECT_EQ(dirErr.Message(), "AGENTS.md path " + sub + " is a directory");
}

// ordered_json keeps insertion order, so the key order is part of the check. The text form prints
// one line per command, 24 lines, starting with the status command. --json prints the document
// indented by two spaces, followed by a newline.
TEST(AgentCapabilities, DocumentAndLines) {
  const nlohmann::ordered_json doc = agentCapabilitiesPayload();
  std::vector<std::string> keys;
  for (const auto& item : doc.items())
    keys.push_back(item.key());
  EXPECT_THAT(keys, testing::ElementsAre("schema", "description", "commands", "safety"));
  EXPECT_EQ(doc["schema"], "quillsafe.agent-capabilities.v1");
  EXPECT_EQ(doc["commands"].size(), 24u);
  EXPECT_EQ(doc["safety"].size(), 8u);

  ScopedEnv noColor("NO_COLOR", "1");
  const Outcome text = run({"quillsafe", "agent", "capabilities"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 24);
  EXPECT_THAT(text.out, testing::StartsWith("quillsafe status --json\n"));
  const Outcome json = run({"quillsafe", "agent", "capabilities", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, doc.dump(2) + "\n");
}

TEST(AgentGroup, HelpInstructionsAndUnknown) {
  ScopedEnv noColor("NO_COLOR", "1");
  // With no subcommand, the group's help is printed. "agents" works as the group name, and extra
  // flags after instructions are ignored. An unknown subcommand exits 1 with the error on standard
  // error.
  const Outcome help = run({"quillsafe", "agent"});
  EXPECT_EQ(help.out,
            "Usage: quillsafe agent <init|instructions|capabilities> [options]\n\nCommands:\n"
            "  instructions  Print agent guidance\n"
            "  capabilities  List recommended safe agent commands\n"
            "  init          Write AGENTS.md guidance\n");
  EXPECT_EQ(run({"quillsafe", "agents", "instructions", "--ignored"}).out, agentInstructions());
  const Outcome unknown = run({"quillsafe", "agent", "bogus"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: unknown agent command \"bogus\"\n");
}

TEST(AdoptSelection, FlagsDecide) {
  struct Case {
    bool all;
    std::string sections;
    bool yes, ci;
    std::vector<std::string> want;
    std::string error;
  };
  // Section names match case-insensitively, and "annotation" is accepted for annotations. A list
  // of only commas is an error, while a blank or whitespace-only list counts as not given. --yes
  // picks every section except ci, --ci adds ci to whatever else is picked, and " all " is trimmed
  // to mean all six.
  const Case cases[] = {
      {true, "", false, false, {"annotations", "ci", "drift", "example", "hygiene", "schema"}, ""},
      {false, "Schema,annotation", false, false, {"annotations", "schema"}, ""},
      {false, ",", false, false, {}, "pass at least one section"},
      {false,
       "foo",
       false,
       false,
       {},
       "unknown adoption prompt section \"foo\"; use schema, annotations, example, hygiene, "
       "drift, or ci"},
      {false, "", true, false, {"annotations", "drift", "example", "hygiene", "schema"}, ""},
      {false, "", false, true, {"annotations", "ci", "drift", "example", "hygiene", "schema"}, ""},
      {false, "example", false, true, {"ci", "example"}, ""},
      {false,
       " all ",
       false,
       false,
       {"annotations", "ci", "drift", "example", "hygiene", "schema"},
       ""},
      {false,
       "  ",
       false,
       false,
       {},
       "pass --yes, --all, or --sections to generate an adoption prompt non-interactively"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sections);
    // Each case runs non-interactively, so with no flag the selection cannot ask and must fail.
    AgentTestPeer peer(false, "");
    Result<AdoptSelection> got = peer.Resolve(c.all, c.sections, c.yes, c.ci);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(included(*got), c.want);
  }
}

TEST(AdoptSelection, AsksEachSectionWithItsDefault) {
  ScopedEnv noColor("NO_COLOR", "1");
  // One answer per question: Enter keeps the schema default, n declines annotations, three Enters
  // keep defaults that include the next three sections, and y turns on CI.
  AgentTestPeer peer(true, "\nn\n\n\n\ny\n");
  Result<AdoptSelection> got = peer.Resolve(false, "", false, false);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(included(*got),
            (std::vector<std::string>{"ci", "drift", "example", "hygiene", "schema"}));
  EXPECT_THAT(peer.Out(),
              testing::StartsWith("Generate Quillsafe adoption prompt\n\nChoose the sections to "
                                  "include. Press Enter to accept the default.\n\n[1/6] Schema "
                                  "rule recommendations\nRecommend validation rules"));
  EXPECT_THAT(peer.Out(), HasSubstr("Include key annotation recommendations? No\n"));
  EXPECT_THAT(peer.Out(), HasSubstr("[6/6] Optional CI recommendations\n"));
}

TEST(AdoptPrompt, SectionsAndExtraCommands) {
  // With example alone there are no extra commands, and the prompt has a fixed opening and closing
  // line.
  AdoptSelection exampleOnly = *parseAdoptSections("example");
  const std::string plain = renderAdoptPrompt(exampleOnly);
  EXPECT_THAT(plain, Not(HasSubstr("Run these additional commands when relevant:")));
  EXPECT_THAT(plain, HasSubstr("\n\n.env.example review:\n"));
  EXPECT_THAT(plain, Not(HasSubstr("Schema rule recommendations:")));
  EXPECT_THAT(plain, testing::StartsWith(
                         "You are helping finish Quillsafe adoption in this repository.\n\n"));
  EXPECT_THAT(plain, testing::EndsWith("- Summarize what changed without exposing secrets.\n"));

  // Two sections add both of their commands, validate before hygiene. The schema block also comes
  // before the hygiene block, even though they were named in the other order.
  const std::string both = renderAdoptPrompt(*parseAdoptSections("hygiene,schema"));
  EXPECT_THAT(both, HasSubstr("Run these additional commands when relevant:\n"
                              "- `quillsafe validate --env <env> --json`\n"
                              "- `quillsafe hygiene report --env <env> --unused --json`\n\n"
                              "Inspect the repository directly for:\n"));
  EXPECT_LT(both.find("Schema rule recommendations:"), both.find("Hygiene recommendations:"));

  StringOutput framed;
  // printAdoptPrompt wraps the rendered text between begin and end lines.
  printAdoptPrompt(framed, exampleOnly);
  EXPECT_EQ(framed.str(), "--- BEGIN QUILLSAFE ADOPTION PROMPT ---\n" + plain +
                              "--- END QUILLSAFE ADOPTION PROMPT ---\n");
}

TEST(AdoptCommand, NonInteractiveNeedsAFlag) {
  // With empty input and no flags, adopt exits 1. --sections with --ci puts both drift and CI
  // sections in the printed prompt.
  const Outcome refused = run({"quillsafe", "adopt"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("pass --yes, --all, or --sections"));
  const Outcome ok = run({"quillsafe", "adopt", "--sections", "drift", "--ci"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_THAT(ok.out, HasSubstr("Optional CI recommendations:\n"));
  EXPECT_THAT(ok.out, HasSubstr("Missing or stale key findings:\n"));
}

}  // namespace
}  // namespace quillsafe::app
