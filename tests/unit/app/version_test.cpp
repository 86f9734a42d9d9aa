/*
 * Checks how the reported version is chosen. A constant other than "dev" always wins. For "dev",
 * the build version is used with one leading "v" stripped, and "dev" is kept when that leaves
 * nothing or the build says "(devel)".
 */
#include "app/version.h"

#include <gtest/gtest.h>

namespace quillsafe::app {
namespace {

TEST(Version, FromConstantAndBuildVersion) {
  struct Case {
    const char* constant;
    const char* build;
    const char* want;
  };
  // "vv3.2.0" becomes "v3.2.0", so exactly one "v" is removed. A bare "v" leaves nothing and falls
  // back to "dev".
  const Case cases[] = {
      {"3.1.1", "", "3.1.1"},       {"3.1.1", "v9.9.9", "3.1.1"},
      {"dev", "v3.2.0", "3.2.0"},   {"dev", "3.2.0", "3.2.0"},
      {"dev", "vv3.2.0", "v3.2.0"}, {"dev", "v3.2.0-rc.1+dirty", "3.2.0-rc.1+dirty"},
      {"dev", "(devel)", "dev"},    {"dev", "", "dev"},
      {"dev", "v", "dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.constant) + " / " + c.build);
    EXPECT_EQ(versionFrom(c.constant, c.build), c.want);
  }
}

TEST(Version, CurrentIsNeverEmpty) {
  EXPECT_FALSE(currentVersion().empty());
}

}  // namespace
}  // namespace quillsafe::app
