// The example generator's pure parts: value modes, the sensitivity rule and building the file
// text from the current one.
#include "app/example.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillsafe::app {
namespace {

// An empty mode defaults to non-sensitive. Input is trimmed and case-folded, "safe" is an alias,
// and the keys-only spellings, including "none", map to blank.
TEST(ExampleValueMode, Spellings) {
  struct Case {
    std::string in, want, error;
  };
  const Case cases[] = {
      {"", "non-sensitive", ""},
      {" Safe ", "non-sensitive", ""},
      {"nonsensitive", "non-sensitive", ""},
      {"KEYS-ONLY", "blank", ""},
      {"none", "blank", ""},
      {"key-only", "blank", ""},
      {"ALL", "all", ""},
      {"secret", "", "invalid example value mode \"secret\"; use blank, non-sensitive, or all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = normalizeExampleValueMode(c.in);
    // An empty error string marks a case that must succeed.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// blank never allows a value. Keys containing KEY, PASSWORD, TOKEN, SECRET or PRIVATE are refused
// whatever the value; MY_TOKEN_TTL shows that a fragment anywhere counts. Values with token-like
// prefixes or URL credentials are refused even after a leading space or in another case, as "
// SK-proj-abc" shows.
TEST(ExampleValueAllowed, KeysValuesAndModes) {
  struct Case {
    std::string key, value, mode;
    bool allowed;
  };
  const Case cases[] = {
      {"APP_URL", "https://example.test/path", "non-sensitive", true},
      {"APP_URL", "https://example.test/path", "blank", false},
      {"DATABASE_URL", "postgres://app:hunter2@db:5432/app", "non-sensitive", false},
      {"OPENAI", " SK-proj-abc", "non-sensitive", false},
      {"GH", "ghp_abcdef", "non-sensitive", false},
      {"GH2", "github_pat_11AA", "non-sensitive", false},
      {"SLACK", "xoxb-1-2", "non-sensitive", false},
      {"SLACK_USER", "xoxp-1-2", "non-sensitive", false},
      {"HOOK", "whsec_abc", "non-sensitive", false},
      {"STRIPE_KEY", "plain", "non-sensitive", false},
      {"db_password", "plain", "non-sensitive", false},
      {"MY_TOKEN_TTL", "60", "non-sensitive", false},
      {"PRIVATE_URL", "x", "non-sensitive", false},
      {"CLIENT_SECRET", "x", "non-sensitive", false},
      // The file is committed: sensitive-looking values stay out also when every value is asked
      // for.
      {"API_KEY", "x", "all", false},
      {"DATABASE_URL", "mysql://u:p@h/db", "all", false},
      {"APP_NAME", "shop", "all", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value + " " + c.mode);
    EXPECT_EQ(exampleVariableValueAllowed(c.key, c.value, c.mode), c.allowed);
  }
}

// The data lists five keys in output order, with values for three. DB_HOST and NEW_KEY have none
// and so appear as empty assignments.
TEST(BuildExampleFileContent, MergeReplaceAndPrune) {
  const ExampleData data{{"APP_URL", "DB_HOST", "NEW_KEY", "PORT", "QUIET"},
                         {{"APP_URL", "https://x.test"}, {"PORT", "8080"}, {"QUIET", "a b"}}};
  // The current file mixes a header comment, an empty assignment, an export line, a commented key,
  // a hand-set value, an unknown key, a secret-named key holding a value and a trailing blank
  // line.
  const std::string current =
      "# Settings for local work\n"
      "APP_URL=\n"
      "export PORT=\n"
      "# QUIET=\n"
      "DB_HOST=db.local\n"
      "UNKNOWN=1\n"
      "STRIPE_SECRET=sk_live_123\n"
      "\n";
  struct Case {
    const char* name;
    std::string current;
    bool replace, prune;
    std::string text;
    std::vector<std::string> added, existing, removed;
  };
  // Merge keeps each existing line's form and fills empty values, keeps DB_HOST's hand-written
  // value, clears the secret-named key's value and appends new keys after the old text. Prune also
  // drops keys not in the data and reports them sorted. Replace rebuilds from the data alone but
  // still reports against the current file. Whitespace-only text counts as no file.
  const Case cases[] = {
      {"no file",
       "",
       false,
       false,
       "APP_URL=https://x.test\nDB_HOST=\nNEW_KEY=\nPORT=8080\nQUIET=\"a b\"\n",
       {"APP_URL", "DB_HOST", "NEW_KEY", "PORT", "QUIET"},
       {},
       {}},
      {"merge keeps what people wrote",
       current,
       false,
       false,
       "# Settings for local work\nAPP_URL=https://x.test\nexport PORT=8080\n# QUIET=\"a b\"\n"
       "DB_HOST=db.local\nUNKNOWN=1\nSTRIPE_SECRET=\n\nNEW_KEY=\n",
       {"NEW_KEY"},
       {"APP_URL", "DB_HOST", "PORT", "QUIET"},
       {}},
      {"merge with pruning",
       current,
       false,
       true,
       "# Settings for local work\nAPP_URL=https://x.test\nexport PORT=8080\n# QUIET=\"a b\"\n"
       "DB_HOST=db.local\n\nNEW_KEY=\n",
       {"NEW_KEY"},
       {"APP_URL", "DB_HOST", "PORT", "QUIET"},
       {"STRIPE_SECRET", "UNKNOWN"}},
      {"replace",
       current,
       true,
       true,
       "APP_URL=https://x.test\nDB_HOST=\nNEW_KEY=\nPORT=8080\nQUIET=\"a b\"\n",
       {"NEW_KEY"},
       {"APP_URL", "DB_HOST", "PORT", "QUIET"},
       {"STRIPE_SECRET", "UNKNOWN"}},
      {"blank file counts as none",
       "\n  \n",
       false,
       true,
       "APP_URL=https://x.test\nDB_HOST=\nNEW_KEY=\nPORT=8080\nQUIET=\"a b\"\n",
       {"APP_URL", "DB_HOST", "NEW_KEY", "PORT", "QUIET"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExampleGenerationResult result;
    // result is filled by the call as an out-parameter; it starts fresh in each case so its lists
    // do not carry over.
    EXPECT_EQ(buildExampleFileContent(c.current, data, c.replace, c.prune, result), c.text);
    EXPECT_EQ(result.added, c.added);
    EXPECT_EQ(result.existing, c.existing);
    EXPECT_EQ(result.removed, c.removed);
  }
  ExampleGenerationResult none;
  // Nothing in and nothing known gives empty text, not a lone newline.
  EXPECT_EQ(buildExampleFileContent("", ExampleData{}, false, false, none), "");
}

}  // namespace
}  // namespace quillsafe::app
