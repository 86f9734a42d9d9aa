// Commands that change the store run one at a time in a checkout: two processes pushing
// overlapping keys at once lose no update and leave only records that verify, a command that
// finds the write lock held says so and waits, and readers take no lock at all.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testutil::ChildResult;
using testutil::RunQuillsafe;

constexpr int kWriters = 2;
constexpr int kPushes = 20;
constexpr int kShared = 10;

std::string sharedKey(int k) {
  return "SHARED_" + std::to_string(k);
}

std::string ownKey(int writer, int push) {
  return "OWN_" + std::to_string(writer) + "_" + std::to_string(push);
}

std::string sharedValue(int writer, int push, int k) {
  return "w" + std::to_string(writer) + "-p" + std::to_string(push) + "-k" + std::to_string(k);
}

std::map<std::string, std::string> parseLines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class ConcurrentCommands : public testutil::ProjectTest {
 protected:
  ConcurrentCommands() : ProjectTest({.environments = "local", .name = "concurrent"}) {
    options_.timeout = std::chrono::seconds(120);
  }

  ChildResult push(const std::string& file) const {
    return RunQuillsafe({"env", "push", "--env", "local", "--file", file, "--assume-yes"},
                        options_);
  }

  // Every stored value, read and verified by a pull that writes nothing.
  std::map<std::string, std::string> pulled() const {
    ChildResult pull = RunQuillsafe(
        {"env", "pull", "--env", "local", "--file", "out.env", "--dry-run", "--show-values"},
        options_);
    EXPECT_EQ(pull.status, 0) << pull.err;
    return parseLines(pull.out);
  }

  // The version of each stored value record, by key, read from the records themselves.
  std::map<std::string, int> storedVersions() const {
    std::map<std::string, int> versions;
    const std::regex key(R"re("key":\s*"([^"]+)")re");
    const std::regex version(R"re("version":\s*([0-9]+))re");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ + "/.quillsafe")) {
      if (!entry.is_regular_file() || entry.path().parent_path().filename() != "values") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string body = text.str();
      std::smatch k;
      std::smatch v;
      if (std::regex_search(body, k, key) && std::regex_search(body, v, version)) {
        versions[k[1]] = std::stoi(v[1]);
      }
    }
    return versions;
  }
};

TEST_F(ConcurrentCommands, TwoWritersPushingOverlappingKeysLoseNoUpdate) {
  std::vector<ChildResult> results[kWriters];
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w, &results] {
      const std::string file = "writer" + std::to_string(w) + ".env";
      for (int p = 0; p < kPushes; ++p) {
        // Each push changes every shared key and adds one key of its own.
        std::ofstream out(root_ + "/" + file, std::ios::trunc);
        for (int k = 0; k < kShared; ++k)
          out << sharedKey(k) << '=' << sharedValue(w, p, k) << '\n';
        for (int q = 0; q <= p; ++q)
          out << ownKey(w, q) << "=own" << '\n';
        out.close();
        results[w].push_back(push(file));
      }
    });
  }
  for (std::thread& writer : writers)
    writer.join();
  for (int w = 0; w < kWriters; ++w) {
    for (const ChildResult& result : results[w])
      ASSERT_EQ(result.status, 0) << result.err;
  }

  std::map<std::string, std::string> values = pulled();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kShared + kWriters * kPushes));
  for (int w = 0; w < kWriters; ++w) {
    for (int p = 0; p < kPushes; ++p)
      EXPECT_EQ(values[ownKey(w, p)], "own") << ownKey(w, p);
  }
  // The push that ran last wrote every shared key, so all of them hold its values.
  const std::string& first = values[sharedKey(0)];
  const int lastWriter = first.starts_with("w1-") ? 1 : 0;
  for (int k = 0; k < kShared; ++k)
    EXPECT_EQ(values[sharedKey(k)], sharedValue(lastWriter, kPushes - 1, k)) << sharedKey(k);

  // Every push changed every shared key: one version each, none lost to an interleaving.
  std::map<std::string, int> versions = storedVersions();
  for (int k = 0; k < kShared; ++k)
    EXPECT_EQ(versions[sharedKey(k)], kWriters * kPushes) << sharedKey(k);
}

TEST_F(ConcurrentCommands, AWriterWaitsForTheLockAndSaysSoWhileReadersGoOn) {
  testutil::WriteText(Path(".env"), "A=1\n");
  ChildResult first = RunQuillsafe({"env", "push", "--env", "local", "--assume-yes"}, options_);
  ASSERT_EQ(first.status, 0) << first.err;

  // Another command holds the lock for as long as this test wants.
  const std::string lockPath = root_ + "/.git/quillsafe.lock";
  ASSERT_TRUE(std::filesystem::exists(lockPath));
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  EXPECT_EQ(pulled()["A"], "1");

  testutil::WriteText(Path(".env"), "A=2\n");
  testutil::ChildOptions waiting = options_;
  waiting.timeout = std::chrono::seconds(5);
  ChildResult blocked = RunQuillsafe({"env", "push", "--env", "local", "--assume-yes"}, waiting);
  EXPECT_TRUE(blocked.timedOut);
  EXPECT_NE(blocked.err.find("Another quillsafe command is changing this project; waiting for it "
                             "to finish"),
            std::string::npos)
      << blocked.err;
  EXPECT_EQ(pulled()["A"], "1");

  ::close(fd);
  ChildResult after = RunQuillsafe({"env", "push", "--env", "local", "--assume-yes"}, options_);
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(pulled()["A"], "2");
}

}  // namespace
}  // namespace quillsafe
