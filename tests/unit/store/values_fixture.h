// A project made by Setup with the environments local and production, opened as its owner,
// with helpers to edit value files by hand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "domain/records.h"
#include "layout/files.h"
#include "platform/process.h"
#include "store/repository.h"
#include "unit/store/fixture.h"

namespace quillsafe::store::testfixture {

class ValuesTest : public ::testing::Test {
 public:
  ValuesTest() : dir_(project_.Base() + "/fresh") {
    std::filesystem::create_directories(dir_);
    platform::ProcessSpec git;
    git.argv = {"git", "init", "-q", dir_};
    git.captureStdout = git.captureStderr = true;
    (void)platform::RunProcess(git);
    SetupOptions options;
    options.environments = {{"local", ""}, {"production", ""}};
    Result<Repository> made = store::Setup(dir_, options);
    EXPECT_TRUE(made.Ok()) << made.Err().Message();
    if (made) repo_.emplace(std::move(*made));
  }

  Repository& repo() { return *repo_; }

  std::string valueFile(const std::string& env, const std::string& key) {
    return repo().valuePath(env, key);
  }

  domain::ValueRecord readRecord(const std::string& path) {
    Result<domain::ValueRecord> record = repo().readValueRecord(path);
    EXPECT_TRUE(record.Ok()) << record.Err().Message();
    return record ? *record : domain::ValueRecord{};
  }

  void writeRecord(const std::string& path, const domain::ValueRecord& record) {
    Error err = layout::writeRecordAtomic(path, record, layout::kPrivateFileMode);
    ASSERT_FALSE(err) << err.Message();
  }

  // The error message of a failed call (empty when it succeeded).
  template <typename T>
  static std::string failure(const Result<T>& result) {
    return result ? std::string() : result.Err().Message();
  }

  ScratchProject project_;  // keystore, HOME and a clean environment
  std::string dir_;
  std::optional<Repository> repo_;
};

}  // namespace quillsafe::store::testfixture
