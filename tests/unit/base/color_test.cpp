/*
 * Checks that `ColorEnabled` and `Colorize` reread NO_COLOR on every call. `NoColorGuard` records
 * the variable when it is constructed and puts it back when it is destroyed, so the test can set
 * and unset it freely.
 */
#include "base/color.h"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillsafe {
namespace {

// Restores NO_COLOR as it was when the test began.
class NoColorGuard {
 public:
  NoColorGuard() {
    // If `getenv` finds no variable, `saved_` stays empty and the destructor unsets NO_COLOR
    // rather than setting it.
    if (const char* v = getenv("NO_COLOR")) saved_ = v;
  }
  ~NoColorGuard() {
    if (saved_) {
      setenv("NO_COLOR", saved_->c_str(), 1);
    } else {
      unsetenv("NO_COLOR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Colorize, FollowsNoColorOnEveryCall) {
  NoColorGuard guard;
  unsetenv("NO_COLOR");
  EXPECT_TRUE(ColorEnabled());
  // Each colour wraps the text in its own escape sequence followed by a reset, even when the text
  // is empty.
  EXPECT_EQ(Colorize(Color::Red, "Error:"), "\x1b[31mError:\x1b[0m");
  EXPECT_EQ(Colorize(Color::Green, "ok"), "\x1b[32mok\x1b[0m");
  EXPECT_EQ(Colorize(Color::Yellow, ""), "\x1b[33m\x1b[0m");
  EXPECT_EQ(Colorize(Color::Dim, "x"), "\x1b[2mx\x1b[0m");

  setenv("NO_COLOR", "", 1);  // empty counts as unset
  EXPECT_TRUE(ColorEnabled());
  EXPECT_EQ(Colorize(Color::Red, "a"), "\x1b[31ma\x1b[0m");

  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(ColorEnabled());
  EXPECT_EQ(Colorize(Color::Red, "Error:"), "Error:");

  // Colour returns as soon as the variable is removed, so the earlier result was not cached.
  unsetenv("NO_COLOR");
  EXPECT_EQ(Colorize(Color::Yellow, "w"), "\x1b[33mw\x1b[0m");
}

}  // namespace
}  // namespace quillsafe
