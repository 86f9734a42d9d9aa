// Reading and pushing an environment of N variables in a project made by Setup, beside the
// floor a verified read cannot go below: per variable one Ed25519 verification (of a value
// record's signed text), one XChaCha20-Poly1305 opening and one HMAC-SHA256. The per-variable
// counters show whether the cost stays flat as N grows.
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "floor.h"
#include "security/signing.h"
#include "store/repository.h"

namespace {

namespace store = quillsafe::store;

std::string valueFor(int i) {
  return "postgres://app:s3cr3t-" + std::to_string(i * 7919) + "@db.internal:5432/app";
}

std::string keyFor(int i) {
  return "VARIABLE_" + std::to_string(100000 + i);
}

std::map<std::string, std::string> valuesOf(int n) {
  std::map<std::string, std::string> values;
  for (int i = 0; i < n; ++i)
    values.emplace(keyFor(i), valueFor(i));
  return values;
}

// One scratch project per N, made once and removed at exit.
class Project {
 public:
  explicit Project(int n) {
    std::string templ = (std::filesystem::temp_directory_path() / "qs-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir_ = templ;
    std::filesystem::create_directories(dir_ + "/project");
    ::setenv("QUILLSAFE_KEYSTORE", (dir_ + "/keystore").c_str(), 1);
    ::unsetenv("QUILLSAFE_CI_TOKEN");
    store::SetupOptions options;
    options.projectName = "bench";
    options.environments = {{"local", "local"}, {"scratch", "local"}};
    options.deviceName = "bench";
    auto repo = store::Setup(dir_ + "/project", options);
    if (!repo) std::abort();
    repo_ = std::make_unique<store::Repository>(std::move(*repo));
    if (n > 0 && !repo_->PutVariables("local", valuesOf(n), {})) std::abort();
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

Project& project(int n) {
  static std::map<int, std::unique_ptr<Project>> projects;
  auto& slot = projects[n];
  if (!slot) slot = std::make_unique<Project>(n);
  return *slot;
}

void perVariable(benchmark::State& state, int n) {
  state.counters["per_variable"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadVariables(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  store::Repository& repo = project(n).repo();
  for (auto _ : state) {
    // A command reads once per process: no signature may count as already verified.
    quillsafe::security::ForgetVerifiedSignatures();
    auto values = repo.ReadVariables("local");
    if (!values || values->size() != static_cast<std::size_t>(n)) std::abort();
    benchmark::DoNotOptimize(values->size());
  }
  perVariable(state, n);
}
BENCHMARK(BM_ReadVariables)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A push of N new variables into an empty environment; the environment is emptied between
// iterations outside the timed region.
void BM_Push(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  store::Repository& repo = project(0).repo();
  const std::map<std::string, std::string> values = valuesOf(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(repo.valuesDir("scratch"), ec);
    std::filesystem::remove_all(repo.keyMetadataDir("scratch"), ec);
    std::filesystem::remove_all(repo.eventsDir(), ec);
    quillsafe::security::ForgetVerifiedSignatures();
    state.ResumeTiming();
    auto result = repo.PutVariables("scratch", values, {});
    if (!result || result->created.size() != values.size()) std::abort();
  }
  perVariable(state, n);
}
BENCHMARK(BM_Push)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: N times (Ed25519 verify of a record-sized text, XChaCha20-Poly1305 open of a
// value-sized ciphertext, HMAC-SHA256 of a short claim).
void BM_Floor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  static quillsafe::bench::Floor floor(valueFor(1), "local");
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      floor.verify();
      floor.open();
      floor.mac();
    }
  }
  perVariable(state, n);
}
BENCHMARK(BM_Floor)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
