/*
 * Tests the device-name defaults: a raw host name is normalised, the first candidate that stays
 * non-empty is chosen, and the live default is already normalised and never empty.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/device_name.h"

namespace quillsafe::app {
namespace {

// NUL bytes are removed and whitespace is trimmed. A trailing ".local", in any case, is then cut
// once, and only from a name longer than six characters. The rest is trimmed again, so "Dev Box
// .local" becomes "Dev Box".
TEST(DefaultDeviceName, Normalize) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Dev-Box.local", "Dev-Box"},
      {"Dev-Box.LOCAL", "Dev-Box"},
      {"  Dev Box .local \n", "Dev Box"},
      {".local", ".local"},    // exactly six characters: kept
      {"a.local", "a"},        // seven: the suffix goes
      {" .local ", ".local"},  // trimmed before the length check
      {"Dev-Box.local.local", "Dev-Box.local"},
      {"Dev-Box.localhost", "Dev-Box.localhost"},
      {std::string("Dev\0Box\0", 8), "DevBox"},
      {std::string("\0 \0", 3), ""},
      {" \t\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeDefaultDeviceName(c.in), c.want);
  }
}

// Candidates are normalised in order and the first non-empty result wins. When none is left, a
// fixed fallback name is used.
TEST(DefaultDeviceName, FirstUsableCandidate) {
  struct Case {
    std::vector<std::string> candidates;
    std::string want;
  };
  const Case cases[] = {
      {{"Studio.local", "host"}, "Studio"},
      {{"", "build-host"}, "build-host"},
      {{std::string("\0", 1), " host.local "}, "host"},
      {{"", ""}, "Local device"},
      {{}, "Local device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(firstDeviceName(c.candidates), c.want);
  }
}

TEST(DefaultDeviceName, NeverEmpty) {
  const std::string name = defaultDeviceName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name, normalizeDefaultDeviceName(name));
}

}  // namespace
}  // namespace quillsafe::app
