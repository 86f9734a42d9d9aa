/*
 * Tests the project manifest's text form: Format writes a ProjectManifest as a small YAML-like
 * document, Parse reads one back, Write and Read do the same over output and input streams, and
 * writeManifest and readManifest do it over a file in the .quillsafe state directory. The tests
 * pin the exact bytes written, when scalars are single-quoted, which fields survive a round trip,
 * and which loose inputs Parse tolerates. They also cover how Parse falls back to defaults, the
 * line-length limit, stream and file errors, the file mode, and the refusal of a symlinked state
 * directory. The helpers parsed() and types() fail the current test on a parse error, or when an
 * environment's stored name differs from its map key.
 */
#include "manifest/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/streams.h"
#include "domain/records.h"
#include "layout/tree.h"
#include "testing/temp_dir.h"

namespace quillsafe::manifest {
namespace {

using domain::Environment;
using domain::ProjectManifest;
using testing::ElementsAre;
using testing::IsEmpty;

// The audit environments that New gives, and that Parse gives when the audit list has no items.
const std::vector<std::string> kDefaultAudit = {"production", "staging"};

// On a parse failure the test is marked failed and a default manifest is returned, so the checks
// that follow still run instead of dereferencing an error.
ProjectManifest parsed(std::string_view text) {
  Result<ProjectManifest> m = Parse(text);
  EXPECT_TRUE(m.Ok()) << m.Err().Message();
  return m ? *m : ProjectManifest{};
}

// std::map keeps the names sorted, which the ordered ElementsAre matchers below rely on.
std::map<std::string, std::string> types(const ProjectManifest& m) {
  std::map<std::string, std::string> out;
  for (const auto& [name, env] : m.environments) {
    EXPECT_EQ(env.name, name);
    out[name] = env.type;
  }
  return out;
}

// The values are chosen to hit edge cases: "a: b" needs quoting, "local" has an empty type, the
// scan level needs trimming and lower-casing, and two ignore items contain a quote and a leading
// "#".
ProjectManifest fullManifest() {
  ProjectManifest m;
  m.id = "98ef8778-4125-a6ff-6c61-2ee61253619b";
  m.name = "Acme App";
  m.language = "php";
  m.framework = "laravel";
  m.packageManager = "composer";
  m.deployTarget = "forge";
  m.activityMode = "audit";
  m.auditEnvs = {"production", "eu west"};
  m.environments = {{"production", {"production", "production"}},
                    {"my env", {"my env", "custom"}},
                    {"a: b", {"a: b", "custom"}},
                    {"local", {"local", ""}}};
  m.scanLevel = " STRICT ";
  m.scanIgnores = {"vendor/**", "it's", "# x"};
  return m;
}

TEST(Write, FileIsByteExact) {
  // Key order is fixed and environments come out sorted by name. The level is normalised to
  // "strict", and an empty type is written as "". Only "a: b" is quoted; "it's" and "# x" are
  // written bare.
  EXPECT_EQ(Format(fullManifest()),
            "schema: quillsafe.project.v1\n"
            "id: 98ef8778-4125-a6ff-6c61-2ee61253619b\n"
            "name: Acme App\n"
            "language: php\n"
            "framework: laravel\n"
            "packageManager: composer\n"
            "deployTarget: forge\n"
            "activity:\n"
            "  mode: audit\n"
            "  auditEnvironments:\n"
            "    - production\n"
            "    - eu west\n"
            "environments:\n"
            "  'a: b':\n"
            "    type: custom\n"
            "  local:\n"
            "    type: \"\"\n"
            "  my env:\n"
            "    type: custom\n"
            "  production:\n"
            "    type: production\n"
            "scan:\n"
            "  level: strict\n"
            "  ignores:\n"
            "    - vendor/**\n"
            "    - it's\n"
            "    - # x\n");

  // With only schema and id set, the output has an empty name line and a bare environments header
  // but no activity or scan section. A non-v1 schema is written exactly as given.
  ProjectManifest bare;
  bare.schema = "quillsafe.project.v2";
  bare.id = "id";
  EXPECT_EQ(Format(bare), "schema: quillsafe.project.v2\nid: id\nname: \nenvironments:\n");

  StringOutput out;
  // Write returns an empty Error on success and must produce the same bytes as Format.
  ASSERT_FALSE(Write(out, fullManifest()));
  EXPECT_EQ(out.str(), Format(fullManifest()));
  // A device that is always full refuses every write.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    FdOutput broken(full, FdOutput::Kind::Output);
    EXPECT_EQ(Write(broken, bare).Message(), "write manifest: stream error");
  }
  ::close(full);
}

// A value is single-quoted when it has leading or trailing spaces, ": " inside, a leading "- ", a
// quote, "#", a tab, a double quote or a comma. A colon without a following space and a "-"
// without one stay bare. A single quote inside quoting is doubled, e.g. it's becomes 'it''s'.
TEST(Write, ScalarsAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value, written;
  };
  const Case cases[] = {
      {"production", "production"},
      {"vendor/**", "vendor/**"},
      {"my env", "my env"},
      {"user@host:8080", "user@host:8080"},
      {"-x", "-x"},
      {"a:b", "a:b"},
      {"a: b", "'a: b'"},
      {"a:", "a:"},
      {"- x", "'- x'"},
      {" x", "' x'"},
      {"x ", "'x '"},
      {"it's", "'it''s'"},
      {"a#b", "'a#b'"},
      {"tab\there", "'tab\there'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"\xc3\xa9t\xc3\xa9", "'\xc3\xa9t\xc3\xa9'"},
      {"a,b", "'a,b'"},
  };
  // Each value is used as a top-level scalar, as a map key and as a nested value, and must parse
  // back unchanged in all three places.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ProjectManifest m;
    m.id = "id";
    m.language = c.value;
    m.environments[c.value] = {c.value, c.value};
    const std::string text = Format(m);
    EXPECT_THAT(text, testing::HasSubstr("\nlanguage: " + c.written + "\n"));
    EXPECT_THAT(text, testing::HasSubstr("\n  " + c.written + ":\n    type: " + c.written + "\n"));
    const ProjectManifest back = parsed(text);
    EXPECT_EQ(back.language, c.value);
    EXPECT_THAT(types(back), ElementsAre(std::pair(c.value, c.value)));
  }
}

TEST(RoundTrip, EveryFieldComesBack) {
  const ProjectManifest back = parsed(Format(fullManifest()));
  EXPECT_EQ(back.schema, "quillsafe.project.v1");
  EXPECT_EQ(back.id, "98ef8778-4125-a6ff-6c61-2ee61253619b");
  EXPECT_EQ(back.name, "Acme App");
  EXPECT_EQ(back.language, "php");
  EXPECT_EQ(back.framework, "laravel");
  EXPECT_EQ(back.packageManager, "composer");
  EXPECT_EQ(back.deployTarget, "forge");
  EXPECT_EQ(back.activityMode, "audit");
  EXPECT_THAT(back.auditEnvs, ElementsAre("production", "eu west"));
  // "local" was written with an empty type yet reads back with type "local", so an empty type is
  // not kept as empty.
  EXPECT_THAT(types(back),
              ElementsAre(std::pair("a: b", "custom"), std::pair("local", "local"),
                          std::pair("my env", "custom"), std::pair("production", "production")));
  // The level was already normalised when written, so " STRICT " comes back as "strict".
  EXPECT_EQ(back.scanLevel, "strict");
  // A list item is written as it is, so one that starts a comment is lost.
  EXPECT_THAT(back.scanIgnores, ElementsAre("vendor/**", "it's"));

  // Written again, the manifest read back is a fixed point.
  EXPECT_EQ(Format(parsed(Format(back))), Format(back));
}

// New drops the environment with an empty name and fills in empty types: "production" gets
// production and "Dev" gets development, while qa keeps its explicit "staging". The names keep
// their case.
TEST(RoundTrip, NewManifest) {
  const ProjectManifest m =
      New("id-1", "Acme", {{"production", ""}, {"", "custom"}, {"Dev", ""}, {"qa", "staging"}});
  EXPECT_EQ(m.schema, "quillsafe.project.v1");
  EXPECT_EQ(m.activityMode, "minimal");
  EXPECT_EQ(m.scanLevel, "standard");
  EXPECT_EQ(m.auditEnvs, kDefaultAudit);
  EXPECT_THAT(types(m),
              ElementsAre(std::pair("Dev", "development"), std::pair("production", "production"),
                          std::pair("qa", "staging")));
  // New fills in default ignores, including the values and keys directories of every environment.
  EXPECT_THAT(m.scanIgnores, ElementsAre(".git/**", "node_modules/**", "vendor/**", "dist/**",
                                         "build/**", ".quillsafe/environments/**/values/**",
                                         ".quillsafe/environments/**/keys/**"));
  EXPECT_TRUE(m.language.empty() && m.framework.empty() && m.packageManager.empty() &&
              m.deployTarget.empty());

  const ProjectManifest back = parsed(Format(m));
  EXPECT_EQ(Format(back), Format(m));
  EXPECT_EQ(back.scanIgnores, m.scanIgnores);
}

// Parse falls back to defaults for schema, mode, audit list and level. An empty ignore list stays
// empty on read, unlike the defaults New gives.
TEST(RoundTrip, EmptyListsReadAsDefaults) {
  ProjectManifest m;
  m.id = "id";
  const ProjectManifest back = parsed(Format(m));
  EXPECT_EQ(back.schema, "quillsafe.project.v1");
  EXPECT_EQ(back.activityMode, "minimal");
  EXPECT_EQ(back.auditEnvs, kDefaultAudit);
  EXPECT_EQ(back.scanLevel, "standard");
  EXPECT_THAT(back.scanIgnores, IsEmpty());
  EXPECT_THAT(back.environments, IsEmpty());
}

TEST(Read, ToleratedVariants) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const ProjectManifest&)> check;
  };
  // The cases show these rules. A comment needs a space before "#", not a tab. List items need
  // four spaces of indentation. Any top-level line closes the open section. A repeated environment
  // replaces the earlier one, type included. Unknown keys are ignored. An unknown schema or mode
  // is kept, but an unknown level falls back to standard.
  const Case cases[] = {
      {"audit list header without items", "id: x\nactivity:\n  mode: full\n  auditEnvironments:\n",
       [](const ProjectManifest& m) {
         EXPECT_EQ(m.activityMode, "full");
         EXPECT_EQ(m.auditEnvs, kDefaultAudit);
       }},
      {"audit list replaced", "activity:\n  auditEnvironments:\n    - 'qa'\n    -   prod  \n",
       [](const ProjectManifest& m) { EXPECT_THAT(m.auditEnvs, ElementsAre("qa", "prod")); }},
      {"no scan section", "id: x\n",
       [](const ProjectManifest& m) {
         EXPECT_EQ(m.scanLevel, "standard");
         EXPECT_THAT(m.scanIgnores, IsEmpty());
       }},
      {"upper-case level", "scan:\n  level: STRICT\n",
       [](const ProjectManifest& m) { EXPECT_EQ(m.scanLevel, "strict"); }},
      {"unknown level", "scan:\n  level: paranoid\n",
       [](const ProjectManifest& m) { EXPECT_EQ(m.scanLevel, "standard"); }},
      {"relaxed level quoted", "scan:\n  level: ' Relaxed '\n",
       [](const ProjectManifest& m) { EXPECT_EQ(m.scanLevel, "relaxed"); }},
      {"comment after a space", "name: Acme # the company\n",
       [](const ProjectManifest& m) { EXPECT_EQ(m.name, "Acme"); }},
      {"hash inside a word", "name: a#b\n",
       [](const ProjectManifest& m) { EXPECT_EQ(m.name, "a#b"); }},
      {"hash after a tab", "name: a\t# b\n",
       [](const ProjectManifest& m) { EXPECT_EQ(m.name, "a\t# b"); }},
      {"hash inside quotes", "name: 'x # y'\nid: \"p # q\"\n",
       [](const ProjectManifest& m) {
         EXPECT_EQ(m.name, "x # y");
         EXPECT_EQ(m.id, "p # q");
       }},
      {"double-quoted escapes", "name: \"say \\\"hi\\\"\"\nframework: 'it''s'\n",
       [](const ProjectManifest& m) {
         EXPECT_EQ(m.name, "say \"hi\"");
         EXPECT_EQ(m.framework, "it's");
       }},
      {"comment lines and blank lines", "# top\n\n   \nid: x # id\n  # indented\n",
       [](const ProjectManifest& m) { EXPECT_EQ(m.id, "x"); }},
      {"environment names and types",
       "environments:\n  'my env':\n  staging:\n    type: \"\"\n  qa:\n  prod:\n    type: "
       "live\n  '':\n    type: custom\n",
       [](const ProjectManifest& m) {
         EXPECT_THAT(types(m),
                     ElementsAre(std::pair("my env", "custom"), std::pair("prod", "live"),
                                 std::pair("qa", "custom"), std::pair("staging", "staging")));
       }},
      {"environment repeated", "environments:\n  local:\n    type: custom\n  local:\n",
       [](const ProjectManifest& m) {
         // The second "local" has no type line, so the "custom" given by the first entry is not
         // carried over.
         EXPECT_THAT(types(m), ElementsAre(std::pair("local", "local")));
       }},
      {"deeper type line", "environments:\n  dev:\n        type: preview\n",
       [](const ProjectManifest& m) {
         EXPECT_THAT(types(m), ElementsAre(std::pair("dev", "preview")));
       }},
      {"snake-case keys", "package_manager: npm\ndeploy_target: vapor\n",
       [](const ProjectManifest& m) {
         EXPECT_EQ(m.packageManager, "npm");
         EXPECT_EQ(m.deployTarget, "vapor");
       }},
      {"indented line before any section", "  name: ghost\n    - x\nname: real\n",
       [](const ProjectManifest& m) { EXPECT_EQ(m.name, "real"); }},
      {"top-level line ends the section",
       "environments:\n  a:\nother: 1\n  b:\nscan:\n  ignores:\n    - x\nid: y\n    - z\n",
       [](const ProjectManifest& m) {
         // "b" and "z" come after a top-level line closed their section, so they are ignored.
         EXPECT_THAT(types(m), ElementsAre(std::pair("a", "custom")));
         EXPECT_THAT(m.scanIgnores, ElementsAre("x"));
       }},
      {"ignore items need the ignores line", "scan:\n    - x\n  level: strict\n",
       [](const ProjectManifest& m) { EXPECT_THAT(m.scanIgnores, IsEmpty()); }},
      {"indent 2 list items and tab indents are ignored",
       "activity:\n  - a\n\t- b\nscan:\n  ignores:\n  - c\n",
       [](const ProjectManifest& m) {
         EXPECT_EQ(m.auditEnvs, kDefaultAudit);
         EXPECT_THAT(m.scanIgnores, IsEmpty());
       }},
      {"carriage returns", "id: x\r\nenvironments:\r\n  local:\r\n    type: preview\r\n",
       [](const ProjectManifest& m) {
         EXPECT_EQ(m.id, "x");
         EXPECT_THAT(types(m), ElementsAre(std::pair("local", "preview")));
       }},
      {"unknown keys and values accepted",
       "schema: something.else\nextra: [1, 2]\nactivity:\n  mode: weird\n",
       [](const ProjectManifest& m) {
         EXPECT_EQ(m.schema, "something.else");
         EXPECT_EQ(m.activityMode, "weird");
       }},
      {"line without a colon", "name\nid: 'x\n",
       [](const ProjectManifest& m) {
         EXPECT_EQ(m.name, "");
         // A line without a colon is skipped. An unmatched opening quote is kept as a literal
         // character.
         EXPECT_EQ(m.id, "'x");
       }},
      {"no final line feed", "id: x", [](const ProjectManifest& m) { EXPECT_EQ(m.id, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parsed(c.text));
  }
}

// Format writes "Acme #1" bare because "#" follows a space, and Parse then treats " #1" as a
// comment, so the round trip loses it.
TEST(Read, NameWithSpaceHashLosesTheRest) {
  ProjectManifest m = New("id", "Acme #1", {});
  EXPECT_THAT(Format(m), testing::HasSubstr("\nname: Acme #1\n"));
  EXPECT_EQ(parsed(Format(m)).name, "Acme");
}

// The limit is 65535 bytes per line, not counting the line feed. "name: " plus 65529 bytes is
// exactly 65535 and passes, while "name: " plus 65530 is 65536 and fails. Without a final line
// feed, "id: " plus 65531 passes and plus 65532 fails. Comment lines count too.
TEST(Read, OverLongLineFailsTheWholeRead) {
  const std::string longest(65535, 'x');
  EXPECT_EQ(parsed("id: y\nname: " + longest.substr(6) + "\n").name, longest.substr(6));
  EXPECT_EQ(parsed("id: " + std::string(65531, 'z')).id.size(), 65531u);
  for (const std::string& text :
       {"id: y\nname: " + longest.substr(5) + "\n", "# " + std::string(70000, '#'),
        "id: " + std::string(65532, 'z')}) {
    Result<ProjectManifest> m = Parse(text);
    ASSERT_FALSE(m.Ok());
    EXPECT_EQ(m.Err().Message(), "manifest line is too long");
  }
}

TEST(Read, FromStreams) {
  StringInput in(Format(fullManifest()));
  Result<ProjectManifest> m = Read(in);
  ASSERT_TRUE(m.Ok()) << m.Err().Message();
  EXPECT_EQ(m->name, "Acme App");

  // Reading a directory fails.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  FdInput failing(dir, nullptr);
  Result<ProjectManifest> broken = Read(failing);
  ::close(dir);
  ASSERT_FALSE(broken.Ok());
  EXPECT_EQ(broken.Err().Message(), "read manifest: stream error");
}

TEST(ManifestFile, WriteAndReadBack) {
  testutil::TempDir tmp;
  // With a umask of 077, a file mode left to the umask would come out as 0600. The check for 0644
  // shows that the mode does not depend on the umask.
  const mode_t previous = ::umask(077);
  const std::string path = layout::manifestPath(tmp.Path());
  Error err = writeManifest(path, fullManifest());
  ::umask(previous);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(*ReadFile(path), Format(fullManifest()));
  std::vector<std::string> names;
  // Only the manifest may remain in the state directory, so no temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(tmp.Join(".quillsafe"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("quillsafe.yaml"));

  ProjectManifest changed = fullManifest();
  changed.name = "Renamed";
  // A second write must replace the existing file.
  ASSERT_FALSE(writeManifest(path, changed));
  Result<ProjectManifest> back = readManifest(path);
  ASSERT_TRUE(back.Ok()) << back.Err().Message();
  EXPECT_EQ(back->name, "Renamed");

  // A missing file is reported with the NotFound kind, so callers can tell absence apart from
  // other failures.
  Result<ProjectManifest> missing = readManifest(tmp.Join("absent.yaml"));
  ASSERT_FALSE(missing.Ok());
  EXPECT_TRUE(missing.Err().Is(ErrorKind::NotFound));
}

// With .quillsafe a symlink, the write must fail before creating anything, so the symlink's target
// stays empty.
TEST(ManifestFile, SymlinkedStateDirectoryIsRefused) {
  testutil::TempDir tmp;
  const std::string root = tmp.Join("project");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), (root + "/.quillsafe").c_str()), 0);
  EXPECT_EQ(writeManifest(layout::manifestPath(root), fullManifest()).Message(),
            "refusing to use symlinked Quillsafe state path " + root + "/.quillsafe");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Join("elsewhere")));
}

// scanLevel trims and lower-cases its input and maps anything unknown or empty to "standard".
// inferType also trims and ignores case: " stage" becomes "staging", and a name it does not know
// becomes "custom".
TEST(Helpers, ScanLevelAndInferType) {
  EXPECT_EQ(scanLevel(" Strict\t"), "strict");
  EXPECT_EQ(scanLevel("RELAXED"), "relaxed");
  EXPECT_EQ(scanLevel(""), "standard");
  EXPECT_EQ(scanLevel("loose"), "standard");
  EXPECT_EQ(inferType("  Production "), "production");
  EXPECT_EQ(inferType(" stage"), "staging");
  EXPECT_EQ(inferType("qa"), "custom");
}

}  // namespace
}  // namespace quillsafe::manifest
