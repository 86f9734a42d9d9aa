// Variable operations on projects made by Setup: push classification and its events, set,
// status changes, notes, delete, reads, and nothing written by a failed operation.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "domain/records.h"
#include "store/repository.h"
#include "unit/store/fixture.h"
#include "unit/store/values_fixture.h"

namespace quillsafe::store {
namespace {

namespace fs = std::filesystem;
using testfixture::Files;
using testfixture::ValuesTest;
using Keys = std::vector<std::string>;

class VariablesTest : public ValuesTest {
 public:
  std::size_t events(std::string_view env, std::string_view key, std::string_view action) {
    Result<std::vector<domain::Event>> history = repo().History(env, key, action, 0);
    EXPECT_TRUE(history.Ok()) << history.Err().Message();
    return history ? history->size() : 0;
  }
  std::map<std::string, std::string> valueFiles() { return Files(repo().valuesDir("local")); }
};

TEST_F(VariablesTest, PushClassifiesEveryKey) {
  Result<PushResult> first = repo().PutVariables("local", {{"A", "1"}, {"B", "2"}}, {"r", false});
  ASSERT_TRUE(first.Ok()) << first.Err().Message();
  EXPECT_EQ(first->created, (Keys{"A", "B"}));
  // New keys take the next layout positions in push order.
  for (const auto& [key, position] :
       std::map<std::string, std::int64_t>{{"A", 1000}, {"B", 2000}}) {
    Result<std::optional<domain::EnvironmentKeyMetadataRecord>> meta =
        repo().readKeyMetadata("local", key);
    ASSERT_TRUE(meta.Ok() && meta->has_value());
    EXPECT_EQ((*meta)->position, position) << key;
  }

  // The same map again: all unchanged, no value file written, still an event.
  const auto before = valueFiles();
  Result<PushResult> again = repo().PutVariables("local", {{"A", "1"}, {"B", "2"}}, {"r", false});
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again->unchanged, (Keys{"A", "B"}));
  EXPECT_TRUE(again->created.empty() && again->updated.empty());
  EXPECT_EQ(valueFiles(), before);
  EXPECT_EQ(events("local", "", "env.pushed"), 2u);

  // A status-only change keeps the version; a new value raises it; a new key is created.
  Result<PushResult> third = repo().PutVariablesWithMetadata(
      "local", {{"A", {"1", true}}, {"B", {"3", std::nullopt}}, {"C", {"4", std::nullopt}}},
      {"r", false});
  ASSERT_TRUE(third.Ok()) << third.Err().Message();
  EXPECT_EQ(third->created, Keys{"C"});
  EXPECT_EQ(third->updated, (Keys{"A", "B"}));
  EXPECT_EQ(readRecord(valueFile("local", "A")).version, 1);
  EXPECT_EQ(readRecord(valueFile("local", "B")).version, 2);
  Result<std::map<std::string, domain::Variable>> read = repo().ReadVariables("local");
  ASSERT_TRUE(read.Ok());
  EXPECT_TRUE(read->at("A").commented);
  EXPECT_EQ(read->at("B").value, "3");

  // The stored status survives a value change without a flag.
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "5"}}, {"r", false}).Ok());
  EXPECT_TRUE(repo().ReadVariables("local")->at("A").commented);

  // Sync with nothing deletes everything.
  Result<PushResult> sync = repo().PutVariables("local", {}, {"r", true});
  ASSERT_TRUE(sync.Ok());
  EXPECT_EQ(sync->deleted, (Keys{"A", "B", "C"}));
  EXPECT_TRUE(repo().ReadVariables("local")->empty());
  EXPECT_EQ(events("local", "", "env.synced"), 1u);
  EXPECT_EQ(events("local", "", "variable.deleted"), 3u);
}

TEST_F(VariablesTest, PushStopsAtAnInvalidKeyInItsOrder) {
  Result<PushResult> pushed = repo().PutVariablesWithMetadataOrdered(
      "local", {{"A", {"1", std::nullopt}}, {"1BAD", {"2", std::nullopt}}, {"C", {"3", {}}}},
      {"A", "1BAD", "A"}, {"", false});
  EXPECT_FALSE(pushed.Ok());
  EXPECT_TRUE(fs::exists(valueFile("local", "A")));
  EXPECT_FALSE(fs::exists(valueFile("local", "C")));
  EXPECT_EQ(events("local", "", "env.pushed"), 0u);
}

TEST_F(VariablesTest, SetWritesOnlyWhatChanged) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", "new"));
  EXPECT_EQ(events("local", "A", "variable.created"), 1u);
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", "same"));
  EXPECT_EQ(events("local", "A", ""), 1u);
  ASSERT_FALSE(repo().SetVariableCommented("local", "A", "1", true, "hide"));
  EXPECT_EQ(events("local", "A", "variable.status.updated"), 1u);
  EXPECT_EQ(events("local", "A", "variable.updated"), 0u);
  ASSERT_FALSE(repo().SetVariable("local", "A", "2", "change"));
  EXPECT_EQ(events("local", "A", "variable.updated"), 1u);

  Result<std::optional<domain::Variable>> got = repo().GetVariable("local", "A");
  ASSERT_TRUE(got.Ok() && got->has_value());
  EXPECT_EQ((*got)->value, "2");
  EXPECT_TRUE((*got)->commented);

  Result<VariableStatusUpdateResult> status =
      repo().UpdateVariableCommented("local", "A", true, "");
  ASSERT_TRUE(status.Ok());
  EXPECT_FALSE(status->updated);
  status = repo().UpdateVariableCommented("local", "A", false, "");
  ASSERT_TRUE(status.Ok());
  EXPECT_TRUE(status->updated);
}

TEST_F(VariablesTest, NotesAndMissingVariables) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  ASSERT_FALSE(repo().SetVariableNote("local", "A", "rotate monthly"));
  EXPECT_EQ((*repo().GetVariable("local", "A"))->note, "rotate monthly");
  ASSERT_FALSE(repo().SetVariableNote("local", "A", ""));
  EXPECT_EQ((*repo().GetVariable("local", "A"))->note, "");

  ASSERT_FALSE(repo().DeleteVariable("local", "A", "gone"));
  EXPECT_EQ(repo().DeleteVariable("local", "A", "gone").Message(),
            "variable \"A\" was not found in local");
  EXPECT_EQ(repo().SetVariableNote("local", "A", "x").Message(),
            "variable \"A\" was not found in local");
  EXPECT_EQ(failure(repo().UpdateVariableCommented("local", "A", true, "")),
            "variable \"A\" was not found in local");

  // Key metadata alone does not make a variable.
  ASSERT_FALSE(repo().updateKeyMetadata("local", "LAYOUT", nullptr));
  Result<std::optional<domain::Variable>> got = repo().GetVariable("local", "LAYOUT");
  ASSERT_TRUE(got.Ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(repo().ReadVariables("local")->empty());

  // A value without its key metadata does not read.
  ASSERT_FALSE(repo().SetVariable("local", "B", "1", ""));
  fs::remove(repo().keyMetadataPath("local", "B"));
  EXPECT_EQ(failure(repo().ReadVariables("local")), "key metadata for B was not found in local");
  EXPECT_EQ(failure(repo().GetVariable("local", "B")), "key metadata for B was not found in local");
  EXPECT_EQ(failure(repo().GetVariable("nowhere", "B")), "environment \"nowhere\" was not found");
}

TEST_F(VariablesTest, MetadataListsWhatReadsRefuse) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  ASSERT_FALSE(repo().SetVariable("local", "B", "2", ""));
  domain::ValueRecord record = readRecord(valueFile("local", "B"));
  record.secret.env_kek_version += 1;
  writeRecord(valueFile("local", "B"), record);

  Result<std::vector<VariableMetadata>> listed = repo().ReadVariableMetadata("local");
  ASSERT_TRUE(listed.Ok()) << listed.Err().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].validSignature);
  EXPECT_EQ((*listed)[0].version, 1);
  EXPECT_FALSE((*listed)[1].validSignature);
  EXPECT_EQ((*listed)[1].signatureError, "value B does not match current environment key");
  EXPECT_EQ(failure(repo().ReadVariables("local")),
            "value B does not match current environment key");
}

TEST_F(VariablesTest, AFailedOperationWritesNothing) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  domain::ValueRecord record = readRecord(valueFile("local", "A"));
  record.secret.nonce = "b64:AAAA";
  writeRecord(valueFile("local", "A"), record);
  const auto before = Files(dir_ + "/.quillsafe");
  EXPECT_FALSE(repo().PutVariables("local", {{"B", "2"}}, {"", true}).Ok());
  EXPECT_TRUE(repo().SetVariable("local", "A", "3", ""));
  EXPECT_TRUE(repo().SetVariable("local", "bad key", "3", ""));
  EXPECT_TRUE(repo().SetVariable("nowhere", "A", "3", ""));
  EXPECT_EQ(Files(dir_ + "/.quillsafe"), before);
}

}  // namespace
}  // namespace quillsafe::store

namespace quillsafe::store {
namespace {

// A large environment is read on several threads; what it returns and the failure it reports
// (the first in file order) must be those of a read one record at a time.
TEST_F(VariablesTest, LargeReadsMatchAReadInFileOrder) {
  std::map<std::string, std::string> values;
  for (int i = 0; i < 300; ++i)
    values["KEY_" + std::to_string(1000 + i)] = "v" + std::to_string(i);
  ASSERT_TRUE(repo().PutVariables("local", values, {}).Ok());
  ASSERT_FALSE(repo().SetVariableNote("local", "KEY_1200", "rotate monthly"));

  Result<std::map<std::string, domain::Variable>> read = repo().ReadVariables("local");
  ASSERT_TRUE(read.Ok()) << read.Err().Message();
  ASSERT_EQ(read->size(), values.size());
  for (const auto& [key, value] : values)
    EXPECT_EQ(read->at(key).value, value) << key;
  EXPECT_EQ(read->at("KEY_1200").note, "rotate monthly");

  // Failures are reported for the first record in file order, whichever thread met it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(repo().valuesDir("local"))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  auto rank = [&](const std::string& key) {
    const std::string name = fs::path(valueFile("local", key)).filename().string();
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  auto firstOf = [&](std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end(),
              [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    return keys.front();
  };
  for (const char* key : {"KEY_1250", "KEY_1040"}) {
    domain::ValueRecord record = readRecord(valueFile("local", key));
    record.secret.nonce = readRecord(valueFile("local", "KEY_1100")).secret.nonce;
    writeRecord(valueFile("local", key), record);
  }
  Result<std::map<std::string, domain::Variable>> tampered = repo().ReadVariables("local");
  ASSERT_FALSE(tampered.Ok());
  const std::string expected = firstOf({"KEY_1250", "KEY_1040"});
  EXPECT_NE(tampered.Err().Message().find(expected), std::string::npos)
      << tampered.Err().Message() << " should name " << expected;

  // A value without its metadata record is one more failure under the same rule.
  fs::remove(repo().keyMetadataPath("local", "KEY_1010"));
  Result<std::map<std::string, domain::Variable>> missing = repo().ReadVariables("local");
  ASSERT_FALSE(missing.Ok());
  const std::string earliest = firstOf({"KEY_1250", "KEY_1040", "KEY_1010"});
  if (earliest == "KEY_1010") {
    EXPECT_EQ(missing.Err().Message(), "key metadata for KEY_1010 was not found in local");
  } else {
    EXPECT_NE(missing.Err().Message().find(earliest), std::string::npos) << missing.Err().Message();
  }
}

// Value and key-metadata files are read together; a broken value file is still reported before
// any broken metadata file, as when the values were read and checked first, and with the value
// fixed the metadata file's own failure shows.
TEST_F(VariablesTest, ValueFailuresComeBeforeMetadataFailuresInOneRead) {
  std::map<std::string, std::string> values;
  for (int i = 0; i < 200; ++i)
    values["KEY_" + std::to_string(1000 + i)] = "v" + std::to_string(i);
  ASSERT_TRUE(repo().PutVariables("local", values, {}).Ok());

  const std::string valuePath = valueFile("local", "KEY_1150");
  const std::string metaPath = repo().keyMetadataPath("local", "KEY_1003");
  Result<std::string> goodValue = ReadFile(valuePath);
  ASSERT_TRUE(goodValue.Ok());
  ASSERT_FALSE(WriteFileAtomic(valuePath, "[]", 0600));
  const std::string valueOnly = failure(repo().ReadVariables("local"));
  ASSERT_FALSE(valueOnly.empty());

  ASSERT_FALSE(WriteFileAtomic(metaPath, "{ not json", 0600));
  EXPECT_EQ(failure(repo().ReadVariables("local")), valueOnly);

  ASSERT_FALSE(WriteFileAtomic(valuePath, *goodValue, 0600));
  const std::string metaOnly = failure(repo().ReadVariables("local"));
  EXPECT_FALSE(metaOnly.empty());
  EXPECT_NE(metaOnly, valueOnly);
}

// A push of many new keys builds their records on several threads; what it writes, the layout
// positions it gives and where it stops on a failure must be those of a push one key at a time.
TEST_F(VariablesTest, LargePushMatchesAPushOneKeyAtATime) {
  auto hidden = [&](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.front() == '.') names.push_back(name);
    }
    return names;
  };
  auto inputs = [](int from, int count) {
    std::map<std::string, VariablePutInput> out;
    std::vector<std::string> order;
    for (int i = from; i < from + count; ++i) {
      const std::string key = "KEY_" + std::to_string(i);
      out[key] = {"v" + std::to_string(i), i % 7 == 0 ? std::optional<bool>(true) : std::nullopt};
      order.push_back(key);
    }
    std::reverse(order.begin(), order.end());  // push order differs from key order
    return std::pair(out, order);
  };

  // A key with a record and no value keeps its record's position; the others follow push order.
  ASSERT_TRUE(repo().PutVariables("local", {{"KEY_1150", "x"}}, {}).Ok());
  ASSERT_FALSE(repo().DeleteVariable("local", "KEY_1150", ""));
  ASSERT_TRUE(repo().PutVariables("local", {{"KEY_1150", "x"}}, {}).Ok());  // position 1000
  fs::remove(valueFile("local", "KEY_1150"));
  auto [all, order] = inputs(1000, 300);
  Result<PushResult> pushed = repo().PutVariablesWithMetadataOrdered("local", all, order, {});
  ASSERT_TRUE(pushed.Ok()) << pushed.Err().Message();
  EXPECT_EQ(pushed->created.size(), 300u);
  Result<std::map<std::string, domain::Variable>> read = repo().ReadVariables("local");
  ASSERT_TRUE(read.Ok()) << read.Err().Message();
  std::int64_t next = 2000;
  for (const std::string& key : order) {
    EXPECT_EQ(read->at(key).value, all.at(key).value) << key;
    EXPECT_EQ(read->at(key).commented, all.at(key).commented.value_or(false)) << key;
    Result<std::optional<domain::EnvironmentKeyMetadataRecord>> meta =
        repo().readKeyMetadata("local", key);
    ASSERT_TRUE(meta.Ok() && meta->has_value()) << key;
    EXPECT_EQ((*meta)->position, key == "KEY_1150" ? 1000 : next) << key;
    if (key != "KEY_1150") next += 1000;
  }

  // Something at a new key's record place stops the push there, with the plain write's error:
  // the keys before it are written, none after, and no temporary file stays.
  auto [more, moreOrder] = inputs(2000, 300);
  const std::string blocked = moreOrder[120];
  fs::create_directory(repo().keyMetadataPath("local", blocked));
  Result<PushResult> stopped = repo().PutVariablesWithMetadataOrdered("local", more, moreOrder, {});
  ASSERT_FALSE(stopped.Ok());
  EXPECT_EQ(stopped.Err().Message(),
            repo().keyMetadataPath("local", blocked) + " is not a regular file");
  for (std::size_t i = 0; i < moreOrder.size(); ++i)
    EXPECT_EQ(fs::exists(valueFile("local", moreOrder[i])), i < 120) << moreOrder[i];
  EXPECT_TRUE(hidden(repo().valuesDir("local")).empty());
  EXPECT_TRUE(hidden(repo().keyMetadataDir("local")).empty());
  EXPECT_EQ(repo().ReadVariables("local")->size(), 420u);
}

}  // namespace
}  // namespace quillsafe::store
