// Pulled files as applications read them: the dotenv readers of Laravel (vlucas/phpdotenv),
// Rails (the dotenv gem), Symfony (symfony/dotenv) and python-dotenv, the Debian packages that
// scripts/install-deps.sh installs, read a pulled file back; and files written for those
// frameworks are pushed as their readers read them. The readers run as child processes through
// the small scripts in tests/data/dotenv/readers, which print each variable's name and the hex
// of its value.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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

using testutil::ChildResult;
using testutil::ReadAll;
using testutil::RunChild;
using testutil::WriteText;

using Values = std::map<std::string, std::string>;

struct Reader {
  std::string name;
  std::string package;  // the Debian package that brings it
  std::string program;
  std::string script;
};

const Reader kReaders[] = {
    {"laravel", "php-vlucas-phpdotenv", "/usr/bin/php", "laravel.php"},
    {"rails", "ruby-dotenv", "/usr/bin/ruby", "rails.rb"},
    {"symfony", "php-symfony-dotenv", "/usr/bin/php", "symfony.php"},
    {"python-dotenv", "python3-dotenv", "/usr/bin/python3", "python.py"},
};

std::string dataDir() {
  const char* dir = std::getenv("QS_TEST_DATA");
  return dir == nullptr ? std::string(QS_TEST_DATA_DIR) : std::string(dir);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

struct ReadResult {
  bool ok = false;
  std::string error;  // the reader's own complaint when it refused the file
  Values values;
};

// readWith runs one reader on a file.
ReadResult readWith(const Reader& reader, const std::string& path) {
  ReadResult result;
  const ChildResult child = RunChild(
      reader.program, {reader.program, dataDir() + "/dotenv/readers/" + reader.script, path});
  if (!child.started || child.status != 0) {
    result.error = "exit status " + std::to_string(child.status) + ": " + child.err.substr(0, 400) +
                   child.out.substr(0, 200);
    return result;
  }
  std::size_t start = 0;
  while (start < child.out.size()) {
    std::size_t end = child.out.find('\n', start);
    if (end == std::string::npos) end = child.out.size();
    const std::string line = child.out.substr(start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) {
      result.error = "unreadable reader output: " + line;
      return result;
    }
    std::string value;
    for (std::size_t i = space + 1; i + 1 < line.size(); i += 2)
      value += static_cast<char>(hexValue(line[i]) * 16 + hexValue(line[i + 1]));
    result.values[line.substr(0, space)] = value;
  }
  result.ok = true;
  return result;
}

// A reader that is not there fails the test with the package to install; it never skips.
void expectReadersInstalled(const std::string& scratch) {
  const std::string probe = scratch + "/probe.env";
  WriteText(probe, "PROBE=1\n");
  for (const Reader& reader : kReaders) {
    const ReadResult got = readWith(reader, probe);
    ASSERT_TRUE(got.ok && got.values == (Values{{"PROBE", "1"}}))
        << "the " << reader.name << " dotenv reader does not run: install the Debian package "
        << reader.package << " (scripts/install-deps.sh does): " << got.error;
  }
}

// quoted writes a value in the double-quoted form the push file is made of.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

class DotenvReaders : public testutil::ProjectTest {
 protected:
  DotenvReaders() : ProjectTest({.environments = "local"}) {}

  // stored returns the active variables of local, by key.
  Values stored() const {
    const ChildResult pull =
        Run({"env", "pull", "--env", "local", "--dry-run", "--json", "--show-values"});
    EXPECT_EQ(pull.status, 0) << pull.err;
    const nlohmann::json doc = nlohmann::json::parse(pull.out, nullptr, false);
    Values values;
    if (doc.is_discarded() || !doc.contains("variables")) {
      ADD_FAILURE() << pull.out;
      return values;
    }
    for (const nlohmann::json& variable : doc["variables"]) {
      if (variable.value("commented", false)) continue;
      values[variable.value("key", "")] = variable.value("value", "");
    }
    return values;
  }
};

const std::string kPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEb3J0aG9nb25hbGl0eSBpcyBhIGdv\n"
    "b2QgdGhpbmc=\n"
    "-----END PUBLIC KEY-----";

TEST_F(DotenvReaders, PulledValuesReadBackInEveryReader) {
  expectReadersInstalled(dir_.Path());
  struct Case {
    std::string key;
    std::string value;
    // Readers that cannot be given this value back by any written form, and why.
    std::map<std::string, std::string> exceptions = {};
  };
  const std::string tabs =
      "a tab is a control character, written as \\t in double quotes; this reader does not "
      "unescape \\t";
  const std::string expands =
      "a single quote and a $ leave only double quotes, in which this reader expands $NAME";
  const Case cases[] = {
      {"SPACES", "two words  and more"},
      {"LEADING", "   leading spaces"},
      {"TRAILING", "trailing spaces   "},
      {"BOTH_QUOTES", "it's \"quoted\""},
      {"DOUBLE_QUOTES", "say \"hi\""},
      {"SINGLE_QUOTE", "it's"},
      {"BACKSLASHES", "C:\\Users\\new\\table"},
      {"DOUBLE_BACKSLASH",
       "\\\\server\\share",
       {{"python-dotenv",
         "python-dotenv 0.21 reads \\\\ in single quotes as one backslash; in double quotes "
         "Rails' reader would take a \\n in such a value for a line break"}}},
      {"DOLLARS", "pa$$word"},
      {"HOME_REFERENCE", "x$HOME"},
      {"BRACED",
       "${APP_NAME}/path",
       {{"python-dotenv", "python-dotenv 0.21 expands ${NAME} in every form, single quotes too"}}},
      {"COMMAND", "$(whoami)"},
      {"HASH_AFTER_SPACE", "before # after"},
      {"HASH", "a#b"},
      {"EQUALS", "a=b=c"},
      {"NEWLINES", "line one\nline two"},
      {"CRLF", "one\r\ntwo"},
      {"TAB", "a\tb", {{"rails", tabs}, {"symfony", tabs}}},
      {"UNICODE", "h\xc3\xa9llo \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89"},
      {"EMPTY", ""},
      {"JSON", "{\"name\": \"app\", \"tags\": [\"a\", \"b\"], \"n\": 1}"},
      {"PEM", kPem},
      {"BACKTICKS", "`date`"},
      {"URL", "https://user:p@ss@db.example.com:5432/app?sslmode=require#frag"},
      {"QUOTE_AND_DOLLAR", "it's $HOME", {{"rails", expands}, {"symfony", expands}}},
  };
  std::string file;
  for (const Case& c : cases)
    file += c.key + "=" + quoted(c.value) + "\n";
  WriteText(Path(".env"), file);
  const ChildResult push = Run({"env", "push", "--env", "local"});
  ASSERT_EQ(push.status, 0) << push.err;
  const ChildResult pull = Run({"env", "pull", "--env", "local", "--file", ".env.pulled"});
  ASSERT_EQ(pull.status, 0) << pull.err;

  Values want;
  for (const Case& c : cases)
    want[c.key] = c.value;
  EXPECT_EQ(stored(), want);
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    const ReadResult got = readWith(reader, Path(".env.pulled"));
    ASSERT_TRUE(got.ok) << got.error << "\n" << ReadAll(Path(".env.pulled"));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      const auto value = got.values.find(c.key);
      const auto exception = c.exceptions.find(reader.name);
      if (exception != c.exceptions.end()) {
        // The exception is still true: this reader does not give the value back.
        EXPECT_TRUE(value == got.values.end() || value->second != c.value) << exception->second;
        continue;
      }
      ASSERT_NE(value, got.values.end());
      EXPECT_EQ(value->second, c.value);
    }
  }
}

// A value that ends in a backslash is written in single quotes like any other with a
// backslash. python-dotenv 0.21 takes that backslash for an escaped closing quote, in double
// quotes as well, and reads on to the next quote of a later line, so no written form gives it
// the value back once a quote follows; the other readers read both lines.
TEST_F(DotenvReaders, FinalBackslash) {
  expectReadersInstalled(dir_.Path());
  const Values values = {{"FINAL_BACKSLASH", "ends with $ and \\"}, {"NEXT", "it's next"}};
  WriteText(Path(".env"), "FINAL_BACKSLASH=" + quoted(values.at("FINAL_BACKSLASH")) +
                              "\nNEXT=" + quoted(values.at("NEXT")) + "\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  WriteText(Path(".env.pulled"), "FINAL_BACKSLASH=old\nNEXT=old\n");
  ASSERT_EQ(Run({"env", "pull", "--env", "local", "--file", ".env.pulled", "--no-backup"}).status,
            0);
  EXPECT_EQ(ReadAll(Path(".env.pulled")),
            "FINAL_BACKSLASH='ends with $ and \\'\nNEXT=\"it's next\"\n");
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    const ReadResult got = readWith(reader, Path(".env.pulled"));
    if (reader.name == "python-dotenv") {
      EXPECT_FALSE(got.ok && got.values.contains("FINAL_BACKSLASH") &&
                   got.values.at("FINAL_BACKSLASH") == values.at("FINAL_BACKSLASH"));
      continue;
    }
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.values, values);
  }
}

TEST_F(DotenvReaders, FrameworkFilesArePushedAsTheirReadersReadThem) {
  expectReadersInstalled(dir_.Path());
  struct Fixture {
    std::string file;
    // Readers left out for this file, and why; refusing ones must refuse it.
    std::map<std::string, std::string> refusedBy = {};
    std::map<std::string, std::string> leftOut = {};
    // Keys stored otherwise than the readers read them, with the stored value: the readers
    // expand references, which stay as written so that the application's reader expands them.
    Values unexpanded = {};
    // Keys that must be among those the readers agree on, so that the file tests something.
    std::vector<std::string> agreed = {};
    // Values checked whatever the readers make of them.
    Values alsoStored = {};
  };
  const std::string noBom = "this reader refuses a file that starts with a byte order mark";
  const Fixture fixtures[] = {
      {"laravel.env",
       {},
       {},
       {{"MAIL_FROM_NAME", "${APP_NAME}"},
        {"VITE_APP_NAME", "${APP_NAME}"},
        {"VITE_PUSHER_APP_KEY", "${PUSHER_APP_KEY}"},
        {"VITE_PUSHER_HOST", "${PUSHER_HOST}"},
        {"VITE_PUSHER_PORT", "${PUSHER_PORT}"},
        {"VITE_PUSHER_SCHEME", "${PUSHER_SCHEME}"},
        {"VITE_PUSHER_APP_CLUSTER", "${PUSHER_APP_CLUSTER}"}},
       {"APP_KEY", "DB_PASSWORD", "MAIL_FROM_ADDRESS", "APP_URL"}},
      {"multiline.env",
       {},
       {{"rails", "Rails' reader 2.4 reads only the first line of a quoted value"}},
       {},
       {"JWT_PUBLIC_KEY", "JWT_PRIVATE_KEY", "WELCOME_TEXT", "AFTER_THE_KEYS"},
       {{"JWT_PUBLIC_KEY", kPem}}},
      {"multiline_single.env",
       {{"laravel", "phpdotenv 5.4 refuses a single-quoted value over several lines"}},
       {{"rails", "Rails' reader 2.4 reads only the first line of a quoted value"}},
       {},
       {"TLS_CERT", "AFTER_THE_CERT"}},
      {"comments.env",
       {},
       {},
       {},
       {"PORT", "NODE_ENV", "DATABASE_URL", "REPLICA_URL", "QUOTED_HASH", "SINGLE_QUOTED_HASH",
        "SPACED", "UNICODE", "JSON_CONFIG", "INDENTED", "TRAILING_SPACES", "EMPTY_QUOTED"}},
      {"bom.env",
       {{"laravel", noBom}, {"symfony", noBom}},
       {},
       {},
       {"AFTER_THE_MARK", "QUOTED"},
       // Rails' reader drops the line and python-dotenv keeps the mark in the name.
       {{"BASIC", "basic"}}},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.file);
    const std::string source = ReadAll(dataDir() + "/dotenv/files/" + f.file);
    ASSERT_FALSE(source.empty());
    WriteText(Path(".env"), source);
    const ChildResult sync = Run({"env", "sync", "--env", "local", "--json"});
    ASSERT_EQ(sync.status, 0) << sync.err;
    const Values got = stored();

    // What the readers that read the file agree on: every one of them has the key, alike.
    std::optional<Values> agreed;
    for (const Reader& reader : kReaders) {
      if (f.leftOut.contains(reader.name)) continue;
      const ReadResult read = readWith(reader, Path(".env"));
      if (f.refusedBy.contains(reader.name)) {
        EXPECT_FALSE(read.ok) << reader.name << ": " << f.refusedBy.at(reader.name);
        continue;
      }
      ASSERT_TRUE(read.ok) << reader.name << ": " << read.error;
      if (!agreed) {
        agreed = read.values;
        continue;
      }
      std::erase_if(*agreed, [&read](const auto& item) {
        const auto other = read.values.find(item.first);
        return other == read.values.end() || other->second != item.second;
      });
    }
    ASSERT_TRUE(agreed.has_value());
    for (const std::string& key : f.agreed) {
      EXPECT_TRUE(agreed->contains(key)) << key;
    }
    for (const auto& [key, value] : *agreed) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(got.contains(key));
      const auto unexpanded = f.unexpanded.find(key);
      EXPECT_EQ(got.at(key), unexpanded == f.unexpanded.end() ? value : unexpanded->second);
    }
    for (const auto& [key, value] : f.alsoStored) {
      ASSERT_TRUE(got.contains(key)) << key;
      EXPECT_EQ(got.at(key), value) << key;
    }
  }
}

}  // namespace
}  // namespace quillsafe
