// The status command on a project of 20 environments of 1,000 variables each, beside the store's
// read of the same values: status decrypts every value to count it, so the read is what it
// costs at least. The ratio of the two is the command's overhead.
#include <stdlib.h>
#include <unistd.h>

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

// The project, made once in the working directory the command opens, and removed at exit.
class Project {
 public:
  Project() {
    std::string templ = (std::filesystem::temp_directory_path() / "qs-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir_ = templ;
    std::filesystem::create_directories(dir_ + "/project");
    ::setenv("QUILLSAFE_KEYSTORE", (dir_ + "/keystore").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("QUILLSAFE_CI_TOKEN");
    store::SetupOptions options;
    options.projectName = "bench";
    for (int i = 0; i < kEnvironments; ++i)
      options.environments.push_back({environmentName(i), "development"});
    options.deviceName = "bench";
    auto repo = store::Setup(dir_ + "/project", options);
    if (!repo) std::abort();
    repo_ = std::make_unique<store::Repository>(std::move(*repo));
    for (int e = 0; e < kEnvironments; ++e) {
      std::map<std::string, std::string> values;
      for (int i = 0; i < kVariables; ++i) {
        values.emplace("VARIABLE_" + std::to_string(100000 + i),
                       "postgres://app:s3cr3t-" + std::to_string(i * 7919 + e) + "@db:5432/app");
      }
      if (!repo_->PutVariables(environmentName(e), values, {})) std::abort();
    }
    if (::chdir((dir_ + "/project").c_str()) != 0) std::abort();
  }
  ~Project() {
    repo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  store::Repository& repo() { return *repo_; }

 private:
  std::string dir_;
  std::unique_ptr<store::Repository> repo_;
};

Project& project() {
  static Project made;
  return made;
}

// The floor of status: every environment read through the store, one read context each.
void BM_ReadEveryEnvironment(benchmark::State& state) {
  store::Repository& repo = project().repo();
  for (auto _ : state) {
    quillsafe::security::ForgetVerifiedSignatures();
    std::size_t total = 0;
    for (int e = 0; e < kEnvironments; ++e) {
      auto values = repo.ReadVariables(environmentName(e));
      if (!values) std::abort();
      total += values->size();
    }
    if (total != static_cast<std::size_t>(kEnvironments * kVariables)) std::abort();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadEveryEnvironment)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole command as a process runs it: opening, devices, requests, counting, the report.
void BM_StatusCommand(benchmark::State& state) {
  project();
  for (auto _ : state) {
    quillsafe::security::ForgetVerifiedSignatures();
    quillsafe::StringInput in;
    quillsafe::StringOutput out;
    quillsafe::StringOutput err;
    const int status = quillsafe::app::Run({"quillsafe", "status"}, in, out, err);
    if (status != 0 || out.str().find("Values        20000") == std::string::npos) std::abort();
    benchmark::DoNotOptimize(out.str().size());
  }
}
BENCHMARK(BM_StatusCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
