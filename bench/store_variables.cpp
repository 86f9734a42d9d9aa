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
struct Floor {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> privateKey{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::array<unsigned char, 32> aeadKey{};
  std::array<unsigned char, 24> nonce{};
  std::array<unsigned char, 32> macKey{};
  std::string signedText = std::string(620, 'r');
  std::string aad = R"({"org":"quillsafe","project":"p","env":"local","name":"VARIABLE_100000"})";
  std::string plaintext = valueFor(1);
  std::string ciphertext;
  std::string claim = std::string(96, 'c');

  Floor() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(publicKey.data(), privateKey.data());
    crypto_sign_detached(signature.data(), nullptr, bytes(signedText), signedText.size(),
                         privateKey.data());
    randombytes_buf(aeadKey.data(), aeadKey.size());
    randombytes_buf(macKey.data(), macKey.size());
    ciphertext.resize(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    crypto_aead_xchacha20poly1305_ietf_encrypt(bytes(ciphertext), nullptr, bytes(plaintext),
                                               plaintext.size(), bytes(aad), aad.size(), nullptr,
                                               nonce.data(), aeadKey.data());
  }
  static unsigned char* bytes(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
  }
};

void BM_Floor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  static Floor floor;
  std::string opened(floor.plaintext.size(), '\0');
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      if (crypto_sign_verify_detached(floor.signature.data(), Floor::bytes(floor.signedText),
                                      floor.signedText.size(), floor.publicKey.data()) != 0) {
        std::abort();
      }
      unsigned long long length = 0;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(
              Floor::bytes(opened), &length, nullptr, Floor::bytes(floor.ciphertext),
              floor.ciphertext.size(), Floor::bytes(floor.aad), floor.aad.size(),
              floor.nonce.data(), floor.aeadKey.data()) != 0) {
        std::abort();
      }
      crypto_auth_hmacsha256(mac.data(), Floor::bytes(floor.claim), floor.claim.size(),
                             floor.macKey.data());
      benchmark::DoNotOptimize(mac);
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
