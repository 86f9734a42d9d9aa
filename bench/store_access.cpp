// Sharing and revoking a device in a project of 5 environments of N variables each, made by
// Setup, beside the floor of each: the bare libsodium calls the operation cannot do without.
// A share seals one wrapping key per environment and signs the grants, the events and the
// policy; a revocation rotates every environment, so per variable it verifies and opens the
// value, verifies its key metadata, seals and signs the value again and signs the metadata
// again. The per-variable counters show whether the cost stays flat as N grows.
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "floor.h"
#include "security/identity_store.h"
#include "security/signing.h"
#include "store/repository.h"

namespace {

namespace store = quillsafe::store;

constexpr int kEnvironments = 5;

std::string valueFor(int i) {
  return "postgres://app:s3cr3t-" + std::to_string(i * 7919) + "@db.internal:5432/app";
}

std::map<std::string, std::string> valuesOf(int n) {
  std::map<std::string, std::string> values;
  for (int i = 0; i < n; ++i)
    values.emplace("VARIABLE_" + std::to_string(100000 + i), valueFor(i));
  return values;
}

// One scratch project per N, made once and removed at exit; machines join it on demand, each
// with an identity store of its own.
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
    for (int e = 0; e < kEnvironments; ++e)
      options.environments.push_back({"env" + std::to_string(e + 1), "custom"});
    options.deviceName = "bench";
    auto repo = store::Setup(dir_ + "/project", options);
    if (!repo) std::abort();
    owner_ = std::make_unique<store::Repository>(std::move(*repo));
    for (const auto& environment : options.environments) {
      if (!owner_->PutVariables(environment.name, valuesOf(n), {})) std::abort();
    }
  }
  ~Project() {
    owner_.reset();
    machines_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  store::Repository& owner() { return *owner_; }

  // Join makes a new machine join the project and returns its device id.
  std::string Join() {
    const std::string keystore = dir_ + "/keystore-" + std::to_string(machines_.size());
    auto machine = std::make_unique<store::Repository>(
        owner_->Root, owner_->ManifestPath, owner_->Manifest,
        quillsafe::domain::LocalIdentityRecord{},
        quillsafe::security::IdentityStore(keystore, false), "");
    store::JoinResult joined;
    if (machine->JoinDevice("member", "linux-amd64", joined)) std::abort();
    machines_.push_back(std::move(machine));
    return joined.device.id;
  }

 private:
  std::string dir_;
  std::unique_ptr<store::Repository> owner_;
  std::vector<std::unique_ptr<store::Repository>> machines_;
};

Project& project(int n) {
  static std::map<int, std::unique_ptr<Project>> projects;
  auto& slot = projects[n];
  if (!slot) slot = std::make_unique<Project>(n);
  return *slot;
}

void perVariable(benchmark::State& state, int n) {
  state.counters["per_variable"] = benchmark::Counter(
      static_cast<double>(n) * kEnvironments,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A reader share of every environment to a device that holds it already: the grants are made
// and written again, the events recorded and the policy signed.
void BM_ShareDevice(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Project& p = project(n);
  const std::string member = p.Join();
  for (auto _ : state) {
    state.PauseTiming();
    quillsafe::security::ForgetVerifiedSignatures();
    state.ResumeTiming();
    if (p.owner().ShareDevice(member, "all", "reader")) std::abort();
  }
  perVariable(state, n);
}
BENCHMARK(BM_ShareDevice)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Revoking a reader of every environment; a fresh device joins and is shared to before each
// iteration, outside the timed region.
void BM_RevokeDevice(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Project& p = project(n);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string member = p.Join();
    if (p.owner().ShareDevice(member, "all", "reader")) std::abort();
    quillsafe::security::ForgetVerifiedSignatures();
    state.ResumeTiming();
    auto result = p.owner().RevokeDevice(member, "all");
    if (!result || !result->revoked) std::abort();
  }
  perVariable(state, n);
}
BENCHMARK(BM_RevokeDevice)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

quillsafe::bench::Floor& floor() {
  static quillsafe::bench::Floor f(valueFor(1), "env1");
  return f;
}

// The share's floor: per environment the own grant opened, one grant made and one event
// signed; the policy and the target's record verified once, the new policy signed once.
void BM_ShareFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  quillsafe::bench::Floor& f = floor();
  for (auto _ : state) {
    f.verify();
    f.verify();
    f.verify();
    for (int e = 0; e < kEnvironments; ++e) {
      f.openGrant();
      f.newGrant();
      f.sign();
    }
    f.sign();
  }
  perVariable(state, n);
}
BENCHMARK(BM_ShareFloor)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The revocation's floor: per variable the verified read (signature, AEAD, HMAC claim), the
// key metadata's signature checked, the value sealed again (AEAD, claim, signature) and the
// key metadata signed again; per environment the own grant opened, the owner's new grant, one
// event; the policy signed once.
void BM_RevokeFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  quillsafe::bench::Floor& f = floor();
  for (auto _ : state) {
    for (int e = 0; e < kEnvironments; ++e) {
      f.openGrant();
      for (int i = 0; i < n; ++i) {
        f.verify();
        f.open();
        f.mac();
        f.verify();
        f.seal();
        f.mac();
        f.sign();
        f.sign();
      }
      f.newGrant();
      f.sign();
    }
    f.sign();
  }
  perVariable(state, n);
}
BENCHMARK(BM_RevokeFloor)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
