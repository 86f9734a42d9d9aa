// Reference patterns per language, shell contexts, fallbacks, duplicates, file categories and
// the full-tree reference scan.
#include "scanner/references.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillsafe::scanner {
namespace {

namespace fs = std::filesystem;

// Feeds one line, numbered 7, of a single added file classified by its path, so the file's
// category takes part.
std::vector<Reference> refs(const std::string& path, const std::string& text) {
  return findChangedReferences({{path, 7, text}}, {{path, "added", classifyChangedFile(path)}});
}

// Joins each reference as key|pattern, with |default when a fallback is given, so a whole result
// compares as one string.
std::string describe(const std::vector<Reference>& found) {
  std::string out;
  for (const Reference& r : found) {
    out += r.Key + "|" + r.Pattern + (r.Default ? "|default" : "") + ";";
  }
  return out;
}

TEST(References, EachLanguagePattern) {
  struct Case {
    std::string path, text, want;
  };
  // Patterns depend on the file type: shell forms apply to the .sh script but not to PHP or
  // workflow YAML, and $x->getenv is a method call rather than PHP's getenv. The same key and
  // pattern repeated on a line collapse to one entry, while different patterns each add one.
  // $HOME, $lower, NODE_ENV and CI yield nothing.
  const Case cases[] = {
      {"app/a.php", "env('APP_URL', 'x')", "APP_URL|php env|default;"},
      {"app/a.php", "env( \"APP_URL\" )", "APP_URL|php env;"},
      {"app/a.php", "$v = getenv('DB_HOST');", "DB_HOST|php getenv;"},
      {"app/a.php", "$x->getenv('DB_HOST');", ""},
      {"app/a.php", "$_ENV['MAIL_FROM']", "MAIL_FROM|php $_ENV;"},
      {"src/a.ts", "process.env.API_URL", "API_URL|javascript process.env;"},
      {"src/a.js", "process.env[\"API_URL\"]", "API_URL|javascript process.env[];"},
      {"main.go", "os.Getenv(\"PORT\")", "PORT|go os env;"},
      {"main.go", "os.LookupEnv(\"PORT\")", "PORT|go os env;"},
      // os.environ['DB'] is also a plain environ[] read: two patterns, two references.
      {"a.py", "os.environ['DB']", "DB|python os.environ[];DB|python environ[];"},
      {"a.py", "os.environ.get('DB', 1)",
       "DB|python os.environ.get|default;DB|python environ.get|default;"},
      {"a.py", "os.getenv(\"DB\")", "DB|python os.getenv;"},
      {"a.py", "environ.get(\"DB\")", "DB|python environ.get;"},
      {"a.rb", "ENV['REDIS_URL']", "REDIS_URL|ruby ENV[];"},
      {"a.rb", "ENV.fetch('REDIS_URL', nil)", "REDIS_URL|ruby ENV.fetch|default;"},
      {"A.java", "System.getenv(\"JAVA_OPT\")", "JAVA_OPT|java System.getenv;"},
      {"a.cs", "Environment.GetEnvironmentVariable(\"CS_KEY\")",
       "CS_KEY|csharp Environment.GetEnvironmentVariable;"},
      {"a.rs", "std::env::var(\"RUST_KEY\")", "RUST_KEY|rust env var;"},
      {"a.swift", "ProcessInfo.processInfo.environment[\"SW_KEY\"]",
       "SW_KEY|swift ProcessInfo environment;"},
      {"scripts/deploy.sh", "echo ${DEPLOY_HOST} $DEPLOY_USER $HOME $lower",
       "DEPLOY_HOST|shell braced env;DEPLOY_USER|shell env;"},
      {"app/a.php", "echo ${DEPLOY_HOST}", ""},
      {".github/workflows/ci.yml", "run: echo ${SECRET_X} ${{ env.Y }}", ""},
      {"src/a.ts", "process.env.NODE_ENV || process.env.CI", ""},
      {"src/a.ts", "process.env.A + process.env.A + process.env['A']",
       "A|javascript process.env;A|javascript process.env[];"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + ": " + c.text);
    EXPECT_EQ(describe(refs(c.path, c.text)), c.want);
  }
}

TEST(References, LocationsAndOrder) {
  // The changed-file list is empty, yet PHP patterns still apply. Each match is its own entry, and
  // results sort by key, then path, then line, so A from a.php:9 comes first.
  std::vector<Reference> found = findChangedReferences(
      {{"b.php", 3, "env('B')"}, {"a.php", 9, "env('B') . env('A')"}, {"a.php", 2, "env('B')"}},
      {});
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].Key, "A");
  EXPECT_EQ(found[1].Path + ":" + std::to_string(found[1].Line), "a.php:2");
  EXPECT_EQ(found[2].Path + ":" + std::to_string(found[2].Line), "a.php:9");
  EXPECT_EQ(found[3].Path, "b.php");
}

TEST(Classify, ByPath) {
  struct Case {
    std::string path, category;
  };
  // Only an exact .env.example is the example file; .env.example.local is plaintext. Workflows and
  // the Dockerfile count as deploy scripts. Extensionless paths under app/ and cmd/ are code, but
  // capitalised App/ is not.
  const Case cases[] = {
      {".env.staging", "plaintext_env"},
      {".env.example", "env_example"},
      {"x/.env", "plaintext_env"},
      {".env.example.local", "plaintext_env"},
      {".quillsafe/policy.json", "quillsafe"},
      {"config/app.php", "config"},
      {"src/index.ts", "app_code"},
      {"README.md", "other"},
      {"scripts/deploy.sh", "deploy_script"},
      {".github/workflows/ci.yml", "deploy_script"},
      {"Dockerfile", "deploy_script"},
      {"web.config.js", "config"},
      {"package.json", "config"},
      {"app/Models/User", "app_code"},
      {"./cmd/tool", "app_code"},
      {"App/x", "other"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classifyChangedFile(c.path), c.category) << c.path;
}

TEST(ScanReferences, WalksCodeConfigAndScriptsOnly) {
  testutil::TempDir dir;
  const std::string root = fs::canonical(dir.Path()).string();
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    testutil::WriteText(root + "/" + rel, text);
  };
  write("src/app.ts", "const a = process.env.APP_A;\n\nconst b = process.env.APP_B;\r\n");
  write("config/app.php", "<?php return ['x' => env('CONF_X', 1)];");
  write("deploy.sh", "echo $DEPLOY_Y");
  write("README.md", "process.env.DOC_ONLY");
  write("node_modules/p/i.js", "process.env.VENDORED");
  write("extra/e.js", "process.env.EXTRA");
  write("big.js", "process.env.BIG\n" + std::string(1 << 20, 'a'));
  write("bin.js", std::string("process.env.BIN\0", 16));
  write("wide.js", "process.env.WIDE\n" + std::string(64 * 1024, 'a'));
  write(".github/workflows/ci.sh", "echo $WORKFLOW_ONLY");
  ASSERT_EQ(mkfifo((root + "/pipe.js").c_str(), 0600), 0);
  fs::create_symlink(root + "/src/app.ts", root + "/link.ts");

  Result<std::vector<Reference>> got = ScanReferences(root, {"extra/**"});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  std::vector<std::string> seen;
  for (const Reference& r : *got) {
    seen.push_back(r.Key + "@" + r.Path + ":" + std::to_string(r.Line));
  }
  EXPECT_THAT(seen, testing::ElementsAre("APP_A@src/app.ts:1", "APP_B@src/app.ts:3",
                                         "CONF_X@config/app.php:1", "DEPLOY_Y@deploy.sh:1"));
  EXPECT_TRUE((*got)[2].Default);
}

TEST(ReadAddedFileLines, LinesLimitsAndErrors) {
  testutil::TempDir dir;
  testutil::WriteText(dir.Join("a.txt"), "one\r\ntwo\nthree");
  std::vector<ChangedLine> lines;
  // A falsy Error means success. CRLF endings are stripped, and the unterminated last line is
  // kept.
  ASSERT_FALSE(readAddedFileLines(dir.Path(), "a.txt", lines));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Text, "one");
  EXPECT_EQ(lines[2].Line, 3);
  EXPECT_EQ(lines[2].Path, "a.txt");

  testutil::WriteText(dir.Join("w.txt"), "ok\n" + std::string(64 * 1024, 'a') + "\nlast");
  lines.clear();
  // A 64 KiB line stops reading with an error, but the lines read before it stay.
  Error err = readAddedFileLines(dir.Path(), "w.txt", lines);
  EXPECT_TRUE(err);
  EXPECT_EQ(lines.size(), 1u);

  testutil::WriteText(dir.Join("z.txt"), std::string("a\0b", 3));
  lines.clear();
  // A NUL byte makes the file yield no lines, without an error; the FIFO below behaves the same.
  EXPECT_FALSE(readAddedFileLines(dir.Path(), "z.txt", lines));
  EXPECT_TRUE(lines.empty());

  ASSERT_EQ(mkfifo(dir.Join("p").c_str(), 0600), 0);
  EXPECT_FALSE(readAddedFileLines(dir.Path(), "p", lines));
  EXPECT_TRUE(lines.empty());

  err = readAddedFileLines(dir.Path(), "missing.txt", lines);
  // A missing file reports the operating system's message.
  EXPECT_THAT(err.Message(), testing::HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace quillsafe::scanner
