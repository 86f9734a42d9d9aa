// env list and env diff on a project of 20 environments of 1,000 variables each, beside the
// store's read of the same values; env history over its events, beside the store reading and
// verifying them. Each ratio of a command to its floor is that command's own overhead, and the
// history pair at two event counts shows whether it grows linearly.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "app/runner.h"
#include "base/streams.h"
#include "security/signing.h"
#include "store/repository.h"

namespace {

namespace store = quillsafe::store;

constexpr int kEnvironments = 20;
constexpr int kVariables = 1000;

std::string environmentName(int i) {
  return "env" + std::to_string(10 + i);
}

// A project made once in a scratch directory, removed at exit. Commands open the working
// directory, so each benchmark moves there first.
class Project {
 public:
  Project(int environments, int variables, int events) {
    std::string templ = (std::filesystem::temp_directory_path() / "qs-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir_ = templ;
    std::filesystem::create_directories(dir_ + "/project");
    ::setenv("QUILLSAFE_KEYSTORE", (dir_ + "/keystore").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("QUILLSAFE_CI_TOKEN");
    store::SetupOptions options;
    options.projectName = "bench";
    for (int i = 0; i < environments; ++i)
      options.environments.push_back({environmentName(i), "development"});
    options.deviceName = "bench";
    auto repo = store::Setup(dir_ + "/project", options);
    if (!repo) std::abort();
    repo_ = std::make_unique<store::Repository>(std::move(*repo));
    for (int e = 0; e < environments && variables > 0; ++e) {
      std::map<std::string, std::string> values;
      for (int i = 0; i < variables; ++i) {
        // Neighbouring environments differ in every tenth value, as a diff would find them.
        const int salt = (i % 10 == 0) ? e : 0;
        values.emplace("VARIABLE_" + std::to_string(100000 + i),
                       "postgres://app:s3cr3t-" + std::to_string(i * 7919 + salt) + "@db:5432/app");
      }
      if (!repo_->PutVariables(environmentName(e), values, {})) std::abort();
    }
    for (int i = 0; i < events; ++i) {
      if (repo_->recordEvent("variable.updated", environmentName(0),
                             "VARIABLE_" + std::to_string(100000 + i % 1000), {})) {
        std::abort();
      }
    }
  }
  ~Project() {
    repo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Each project has its own identity store, so the commands are pointed at this one's.
  store::Repository& enter() {
    if (::chdir((dir_ + "/project").c_str()) != 0) std::abort();
    ::setenv("QUILLSAFE_KEYSTORE", (dir_ + "/keystore").c_str(), 1);
    return *repo_;
  }

 private:
  std::string dir_;
  std::unique_ptr<store::Repository> repo_;
};

Project& values() {
  static Project made(kEnvironments, kVariables, 0);
  return made;
}

Project& events(int count) {
  static std::map<int, std::unique_ptr<Project>> made;
  std::unique_ptr<Project>& p = made[count];
  if (!p) p = std::make_unique<Project>(1, 0, count);
  return *p;
}

void runCommand(const quillsafe::app::Args& args, std::string_view expect) {
  quillsafe::StringInput in;
  quillsafe::StringOutput out;
  quillsafe::StringOutput err;
  const int status = quillsafe::app::Run(args, in, out, err);
  if (status != 0 || out.str().find(expect) == std::string::npos) {
    std::fprintf(stderr, "status %d\n%s%s", status, out.str().substr(0, 2000).c_str(),
                 err.str().c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(out.str().size());
}

// The floor of env list: every environment read through the store.
void BM_ReadEveryEnvironment(benchmark::State& state) {
  store::Repository& repo = values().enter();
  for (auto _ : state) {
    quillsafe::security::ForgetVerifiedSignatures();
    std::size_t total = 0;
    for (int e = 0; e < kEnvironments; ++e) {
      auto read = repo.ReadVariables(environmentName(e));
      if (!read) std::abort();
      total += read->size();
    }
    if (total != static_cast<std::size_t>(kEnvironments * kVariables)) std::abort();
  }
}
BENCHMARK(BM_ReadEveryEnvironment)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnvListCommand(benchmark::State& state) {
  values().enter();
  for (auto _ : state) {
    quillsafe::security::ForgetVerifiedSignatures();
    runCommand({"quillsafe", "env", "list"}, "env29");
  }
}
BENCHMARK(BM_EnvListCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of env diff: the two environments read through the store.
void BM_ReadTwoEnvironments(benchmark::State& state) {
  store::Repository& repo = values().enter();
  for (auto _ : state) {
    quillsafe::security::ForgetVerifiedSignatures();
    auto first = repo.ReadVariables(environmentName(0));
    auto second = repo.ReadVariables(environmentName(1));
    if (!first || !second) std::abort();
    benchmark::DoNotOptimize(first->size() + second->size());
  }
}
BENCHMARK(BM_ReadTwoEnvironments)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnvDiffCommand(benchmark::State& state) {
  values().enter();
  for (auto _ : state) {
    quillsafe::security::ForgetVerifiedSignatures();
    runCommand({"quillsafe", "env", "diff", "--from", "env10", "--to", "env11", "--show-values"},
               "Summary: 0 added, 100 changed");
  }
}
BENCHMARK(BM_EnvDiffCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of env history: every event read and its signature verified.
void BM_ReadAndVerifyEvents(benchmark::State& state) {
  store::Repository& repo = events(static_cast<int>(state.range(0))).enter();
  for (auto _ : state) {
    quillsafe::security::ForgetVerifiedSignatures();
    auto read = repo.History("", "", "", 0);
    if (!read || read->size() < static_cast<std::size_t>(state.range(0))) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAndVerifyEvents)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EnvHistoryCommand(benchmark::State& state) {
  events(static_cast<int>(state.range(0))).enter();
  for (auto _ : state) {
    quillsafe::security::ForgetVerifiedSignatures();
    runCommand({"quillsafe", "env", "history", "--limit", "0"}, "variable.updated");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnvHistoryCommand)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
