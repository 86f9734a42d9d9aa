/*
 * Checks the prompt Session on string streams, where it takes the line-based forms: free-text
 * asks, yes/no confirmation, numbered menus for item and option selection, and a refusal for
 * secret input. Each case builds a Plain fixture whose input stream holds the scripted typing. It
 * calls one Session method and compares both the returned Result and everything written to the
 * output, including re-ask hints. The cancellation errors and the internal drawing helpers (intro
 * spacing, scroll window, visible width, row counting, option formatting) are checked directly,
 * with no session involved.
 */
#include "prompt/session.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/streams.h"
#include "prompt/internal/drawing.h"

namespace quillsafe::prompt {
namespace {

// A session on string streams always takes the plain forms.
struct Plain {
  // Members are built in declaration order, so in and out exist before session receives them;
  // moving session above them would hand it unconstructed streams.
  explicit Plain(std::string input) : in(std::move(input)), session(in, out) {}
  StringInput in;
  StringOutput out;
  Session session;
};

// IsCanceled recognises interrupt and end-of-input by their kind, even when wrapped with context.
// It does not go by message text: an Errorf carrying the same "^C" text is not a cancellation, and
// neither is an empty Error.
TEST(Cancellation, ErrorsAndIsCanceled) {
  EXPECT_EQ(InterruptError().Message(), "^C");
  EXPECT_EQ(EndOfInputError().Message(), "^D");
  EXPECT_TRUE(IsCanceled(InterruptError()));
  EXPECT_TRUE(IsCanceled(EndOfInputError()));
  EXPECT_TRUE(IsCanceled(Wrap(InterruptError(), "select environment")));
  EXPECT_FALSE(IsCanceled(Errorf("^C")));
  EXPECT_FALSE(IsCanceled(Error()));
}

TEST(AskPlain, AnswersAndDefaults) {
  struct Case {
    std::string input;
    std::string def;
    std::string prompt;
    std::string answer;
  };
  // The answer is trimmed. Blank input, or input that ends with nothing typed, takes the default,
  // which the prompt shows in brackets. Only the first line is consumed, and end of input also
  // ends an unterminated line.
  const Case cases[] = {
      {"  hello  \n", "", "Name: ", "hello"},
      {"\n", "local", "Name [local]: ", "local"},
      {"   \n", "local", "Name [local]: ", "local"},
      {"staging\n", "local", "Name [local]: ", "staging"},
      {"no newline", "", "Name: ", "no newline"},  // end of input ends the line
      {"", "local", "Name [local]: ", "local"},
      {"first\nsecond\n", "", "Name: ", "first"},
  };
  // A fresh Plain for each case keeps leftover input or output of one case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Plain p(c.input);
    Result<std::string> got = p.session.askPlain("Name", c.def);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.answer);
    // The output holds only the prompt, with no trailing newline; the typed answer is never echoed
    // back.
    EXPECT_EQ(p.out.str(), c.prompt);
  }
}

// With the spacing flag set, the plain form writes a blank line before the same "Key: " prompt
// that askPlain uses without a default.
TEST(AskHighlighted, PlainFormWithSpacing) {
  Plain p("value\n");
  Result<std::string> got = p.session.askHighlighted("Key", "", true);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(*got, "value");
  EXPECT_EQ(p.out.str(), "\nKey: ");
  // This confirms that string streams put the session in its non-terminal mode.
  EXPECT_FALSE(p.session.usesTerminalIO());
}

TEST(Confirm, PlainAnswers) {
  struct Case {
    std::string input;
    bool def;
    bool want;
    int reasks;
  };
  // Empty input or end of input takes the default. y, yes, n and no match after trimming and
  // ignoring case. Anything else, "ok" included, prints a hint and asks again. If input ends after
  // a rejected answer, the default is taken, as the last case shows.
  const Case cases[] = {
      {"\n", true, true, 0},      {"\n", false, false, 0},   {"", false, false, 0},
      {"Y\n", false, true, 0},    {"YES\n", false, true, 0}, {" yes \n", false, true, 0},
      {"n\n", true, false, 0},    {"No\n", true, false, 0},  {"maybe\nok\ny\n", false, true, 2},
      {"maybe\n", true, true, 1},  // end of input after junk takes the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Plain p(c.input);
    Result<bool> got = p.session.Confirm("Delete it?", c.def);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
    // The fixed "(y/n)" is followed by the default in brackets as y or n.
    const std::string prompt = c.def ? "Delete it? (y/n) [y]: " : "Delete it? (y/n) [n]: ";
    std::string expected = prompt;
    // Each rejected answer adds exactly one hint line plus a repeated prompt. For "maybe\nok\ny\n"
    // the expected output is the prompt followed by two hint-and-prompt pairs.
    for (int i = 0; i < c.reasks; ++i)
      expected += "Please answer yes or no.\n" + prompt;
    EXPECT_EQ(p.out.str(), expected);
  }
}

// On non-terminal streams a secret prompt fails outright and writes nothing, not even its label.
TEST(Secret, RequiresATerminal) {
  Plain p("secret\n");
  Result<std::string> got = p.session.Secret("Value");
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "secure secret prompts require an interactive terminal");
  EXPECT_EQ(p.out.str(), "");
}

TEST(SelectWithHelp, NumberedMenu) {
  const std::vector<std::string> items = {"alpha", "Beta", "gamma"};
  struct Case {
    std::string input;
    int def;
    std::string want;
    int reasks;
  };
  // An answer may be a 1-based number or an item name matched without regard to case. Blank input
  // or end of input takes the default. Numbers out of range (0, 99, -1) and mixed text like "2x"
  // are rejected with a hint. A default outside the list (7 or -1) falls back to the first item.
  const Case cases[] = {
      {"2\n", 0, "Beta", 0},      {"beta\n", 0, "Beta", 0},  {"BETA\n", 2, "Beta", 0},
      {"\n", 2, "gamma", 0},      {"", 1, "Beta", 0},        {"0\n99\n3\n", 0, "gamma", 2},
      {"-1\n1\n", 1, "alpha", 1}, {"2x\n\n", 0, "alpha", 1}, {"\n", 7, "alpha", 0},
      {"\n", -1, "alpha", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " default " + std::to_string(c.def));
    Plain p(c.input);
    Result<std::string> got = p.session.SelectWithHelp(kHelpLine, "Pick one:", items, c.def);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
    const std::string& out = p.out.str();
    // Only the hint lines are counted, not the whole output, since the menu text is checked
    // separately below. at moves one past each match so the search advances.
    std::size_t count = 0;
    for (std::size_t at = 0;
         (at = out.find("Please select one of the numbered choices.\n", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    EXPECT_EQ(count, std::size_t(c.reasks));
  }
}

TEST(SelectWithHelp, NumberedMenuText) {
  Plain p("\n");
  // kHelpLine prints with a blank line on each side. The default row is marked with an asterisk
  // and its 1-based number appears in the Select prompt: default index 1 gives "* 2. beta" and
  // "Select [2]".
  ASSERT_TRUE(p.session.SelectWithHelp(kHelpLine, "Pick one:", {"alpha", "beta"}, 1).Ok());
  EXPECT_EQ(p.out.str(),
            "\nUse arrow keys to move, Enter to select\n\nPick one:\n"
            "    1. alpha\n  * 2. beta\nSelect [2]: ");

  Plain other("1\n");
  // Any other help text prints as given, on its own line, with no blank lines around it.
  ASSERT_TRUE(other.session.SelectWithHelp("Choose carefully", "Pick:", {"x"}, 0).Ok());
  EXPECT_EQ(other.out.str(), "Choose carefully\nPick:\n  * 1. x\nSelect [1]: ");

  Plain none("1\n");
  // An empty list is an error rather than an empty answer.
  Result<std::string> got = none.session.SelectWithHelp(kHelpLine, "Pick:", {}, 0);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "no choices are available");
}

TEST(SelectOptions, NumberedMenu) {
  // Labels and descriptions are trimmed, and an option with an empty label shows its value
  // instead. The last option has neither label nor value, so it is dropped, leaving three numbered
  // rows.
  const std::vector<SelectOption> options = {
      {"Local", "local", "your machine"},
      {" Staging ", "stg", " shared "},
      {"", "production", ""},
      {"  ", "", "dropped: neither label nor value"},
  };
  struct Case {
    std::string input;
    std::string want;
  };
  // A row is matched by number, by trimmed label or by value, ignoring case. "4" is rejected
  // because only three rows remain after the blank option is dropped.
  const Case cases[] = {
      {"2\n", "stg"},           {"staging\n", "stg"},
      {"STG\n", "stg"},         {"Production\n", "production"},
      {"4\nlocal\n", "local"},  {"\n", "local"},
      {"0\n3\n", "production"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Plain p(c.input);
    Result<std::string> got = p.session.SelectOptions("Environment:", options, 0);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }

  Plain p("\n");
  // Labels are padded to the longest shown label, "production" at ten characters, plus two spaces:
  // "Local" gets seven spaces, so every description starts at column 12. A row without a
  // description ends right after its label. Default index 2 stars row 3.
  ASSERT_TRUE(p.session.SelectOptions("Environment:", options, 2).Ok());
  EXPECT_EQ(p.out.str(),
            "\nUse arrow keys to move, Enter to select\n\nEnvironment:\n"
            "    1. Local       your machine\n"
            "    2. Staging     shared\n"
            "  * 3. production\n"
            "Select [3]: ");
}

TEST(SelectOptions, IntroAndErrors) {
  Plain p("\n");
  // A whitespace-only intro line prints as an empty line. It already serves as the blank after the
  // help line, so only the blank between "Heading" and the help line is added.
  ASSERT_TRUE(p.session
                  .SelectOptionsWithIntro({"Heading", std::string(kHelpLine), "  "},
                                          "Commands:", {{"env", "", ""}}, 0)
                  .Ok());
  EXPECT_EQ(p.out.str(),
            "Heading\n\nUse arrow keys to move, Enter to select\n\nCommands:\n  * 1. env\n"
            "Select [1]: ");

  Plain none("\n");
  // An option whose label and value are both blank is dropped even when it has a description, so
  // this list has no choices.
  Result<std::string> got = none.session.SelectOptions("Pick:", {{" ", " ", "x"}}, 0);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "no choices are available");
}

TEST(Drawing, NormalizeIntro) {
  const std::string help(kHelpLine);
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // NormalizeIntro finds the help line even when padded, and gives it a neighbour on each side
  // that is empty or whitespace-only. It inserts an empty string only where a side is missing or
  // holds text. Lists without the help line, and the empty list, are returned unchanged.
  const Case cases[] = {
      {{help}, {"", help, ""}},
      {{"", help, ""}, {"", help, ""}},
      {{"Title", help}, {"Title", "", help, ""}},
      {{"Title", " ", help, "", "x"}, {"Title", " ", help, "", "x"}},
      {{"  " + help + " ", "next"}, {"", "  " + help + " ", "", "next"}},
      {{"a", "b"}, {"a", "b"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(internal::NormalizeIntro(c.in), c.want);
  }
}

TEST(Drawing, WindowWidthAndRows) {
  struct Window {
    std::size_t count, current, start;
  };
  // In these cases the current row stays four rows below the window start (15 gives 11, 5 gives
  // 1), and the start stops at count minus eight (19 of 20 gives 12, 8 of 9 gives 1). The
  // eight-row and three-row lists start at 0.
  const Window windows[] = {{20, 15, 11}, {20, 0, 0}, {20, 4, 0}, {20, 5, 1},
                            {20, 19, 12}, {9, 8, 1},  {8, 7, 0},  {3, 2, 0}};
  for (const Window& w : windows) {
    SCOPED_TRACE(std::to_string(w.count) + "/" + std::to_string(w.current));
    EXPECT_EQ(internal::OptionWindowStart(w.count, w.current), w.start);
  }

  // Escape sequences take no columns. The two bytes after "gr" count as one column, and a tab adds
  // none, giving 3 and 2.
  EXPECT_EQ(internal::VisibleWidth("\x1b[32mgr\xc3\xa9\x1b[0m\x1b[?25l"), 3u);
  EXPECT_EQ(internal::VisibleWidth("a\tb"), 2u);

  struct Rows {
    std::string text;
    std::size_t width, up;
  };
  // RowsAbove counts the rows between the first row and the cursor after the text is printed. Each
  // newline adds one, and each overflow past the width adds one. Text that exactly fills a row
  // does not wrap by itself, so "abc" at width 3 gives 0 and "abc\n" gives 1, not 2. "abcd\nx" is
  // one wrap plus one newline, giving 2. Escape sequences take no columns.
  const Rows rows[] = {
      {"", 80, 0},         {"abc", 80, 0},   {"abc\n", 80, 1},
      {"a\n\nb\n", 80, 3}, {"abcdef", 3, 1}, {"abc", 3, 0},
      {"abcd\nx", 3, 2},   {"abc\n", 3, 1},  {"\x1b[32mabc\x1b[0m\n", 3, 1},
  };
  for (const Rows& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.text) + " width " + std::to_string(r.width));
    EXPECT_EQ(internal::RowsAbove(r.text, r.width), r.up);
  }
}

TEST(Drawing, FormatOption) {
  // The label is padded to the given width plus two spaces: width 6 leaves five spaces after
  // "env". With colour on, the escape codes wrap only the label and the description, and the
  // padding sits between them. An empty description also drops the padding.
  EXPECT_EQ(internal::FormatOption({"env", "env", "Manage environments"}, 6, false),
            "env     Manage environments");
  EXPECT_EQ(internal::FormatOption({"env", "env", "Manage"}, 3, true),
            "\x1b[32menv\x1b[0m  \x1b[2mManage\x1b[0m");
  EXPECT_EQ(internal::FormatOption({"env", "env", ""}, 9, true), "\x1b[32menv\x1b[0m");
}

}  // namespace
}  // namespace quillsafe::prompt
