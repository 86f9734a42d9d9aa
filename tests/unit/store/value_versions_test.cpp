// The value version floor: an older signed value record copied back into the checkout is
// refused once this device has read or written a newer one, while rotation, deletion and
// a fresh start of a deleted key pass.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "domain/records.h"
#include "store/repository.h"
#include "unit/store/values_fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::ValuesTest;

class ValueVersionsTest : public ValuesTest {
 public:
  void put(const std::string& env, const std::string& key, const std::string& value) {
    Result<PushResult> pushed = repo().PutVariables(env, {{key, value}}, {"", false});
    ASSERT_TRUE(pushed.Ok()) << pushed.Err().Message();
  }
  std::string readError(const std::string& env) {
    Result<std::map<std::string, domain::Variable>> read = repo().ReadVariables(env);
    return read ? std::string() : read.Err().Message();
  }
};

TEST_F(ValueVersionsTest, AnOlderRecordCopiedBackIsRefusedAlsoWithItsVersionRaised) {
  put("local", "PASSWORD", "old");
  const std::string path = valueFile("local", "PASSWORD");
  const domain::ValueRecord old = readRecord(path);
  put("local", "PASSWORD", "rotated");
  const std::string refused =
      "value PASSWORD version 1 is older than version 2 already read or written on this device";

  ASSERT_NO_FATAL_FAILURE(writeRecord(path, old));
  EXPECT_EQ(readError("local"), refused);
  Result<std::optional<domain::Variable>> one = repo().GetVariable("local", "PASSWORD");
  ASSERT_FALSE(one.Ok());
  EXPECT_EQ(one.Err().Message(), refused);
  // The record's own version member is not signed: raising it changes nothing.
  domain::ValueRecord raised = old;
  raised.version = 7;
  ASSERT_NO_FATAL_FAILURE(writeRecord(path, raised));
  EXPECT_EQ(readError("local"), refused);
  Result<PushResult> push = repo().PutVariables("local", {{"PASSWORD", "x"}}, {"", false});
  ASSERT_FALSE(push.Ok());
  EXPECT_EQ(push.Err().Message(), refused);
}

TEST_F(ValueVersionsTest, RotationAndANewStartAfterDeletionPass) {
  put("local", "A", "1");
  put("local", "A", "2");
  EXPECT_EQ(readError("local"), "");
  Result<EnvironmentKeyRotationResult> rotated = repo().RotateEnvironmentKey("local", "monthly");
  ASSERT_TRUE(rotated.Ok()) << rotated.Err().Message();
  EXPECT_EQ(readError("local"), "");

  ASSERT_FALSE(repo().DeleteVariable("local", "A", ""));
  put("local", "A", "again");
  EXPECT_EQ(readRecord(valueFile("local", "A")).version, 1);
  EXPECT_EQ(readError("local"), "");
}

}  // namespace
}  // namespace quillsafe::store
