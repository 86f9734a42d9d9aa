// Opening a project and reading its verified policy, beside one bare Ed25519 verification (the
// floor: every policy read checks one signature). The rest is file reads, the device record's
// self-check, the registry refresh of Open and the identity store look-ups of the trust rules.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "domain/records.h"
#include "layout/files.h"
#include "layout/tree.h"
#include "manifest/manifest.h"
#include "security/canonical.h"
#include "security/identities.h"
#include "security/identity_store.h"
#include "security/primitives.h"
#include "security/signing.h"
#include "store/repository.h"

namespace {

namespace domain = quillsafe::domain;
namespace layout = quillsafe::layout;
namespace security = quillsafe::security;
namespace store = quillsafe::store;

// Shared by the manifest, the device identity and the policy, so all three name one project.
constexpr const char* kProjectId = "98ef8778-4125-a6ff-6c61-2ee61253619b";

// A small scratch project: three environments, one owner device, policy version 1.
struct Project {
  // Temporary root from mkdtemp, removed with everything under it by the destructor; errors there
  // are ignored through the error_code.
  std::string dir;
  std::string root;
  std::string canonical;  // the policy's signed text
  // Raw bytes decoded from the policy's base64 signature and the owner's public key, kept for
  // BM_BareVerify.
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};

  Project() {
    std::string templ = (std::filesystem::temp_directory_path() / "qs-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    root = dir + "/project";
    ::setenv("QUILLSAFE_KEYSTORE", (dir + "/keystore").c_str(), 1);
    ::unsetenv("QUILLSAFE_CI_TOKEN");
    domain::ProjectManifest manifest = quillsafe::manifest::New(
        kProjectId, "bench", {{"local", ""}, {"staging", ""}, {"production", ""}});
    // Each write and save below returns a value that tests true on failure, so its negation is
    // passed to must.
    must(!quillsafe::manifest::writeManifest(layout::manifestPath(root), manifest));

    auto owner = security::NewDeviceIdentity(kProjectId, "owner", "linux-amd64");
    must(owner.Ok());
    // The owner trusts only itself as policy signer, at version 1, matching the policy written
    // below.
    owner->identity.trustedPolicySigners = {owner->identity.deviceId};
    owner->identity.trustedPolicyVersion = 1;
    security::IdentityStore identities(dir + "/keystore", false);
    must(!identities.Save(owner->identity));
    // Registers the identity for this project root in the keystore under dir.
    must(!identities.RegisterProjectIdentity(owner->identity, "bench", root));
    must(!layout::writeRecordAtomic(layout::devicePath(root, owner->device.id), owner->device,
                                    layout::kPublicFileMode));

    domain::Policy policy;
    policy.schema = std::string(store::kPolicySchema);
    policy.projectId = kProjectId;
    policy.version = 1;
    policy.updatedAt = security::Now();
    policy.owners = std::vector<std::string>{owner->identity.deviceId};
    // Each of the three environments gets three empty lists.
    policy.environments.emplace();
    for (const char* env : {"local", "staging", "production"}) {
      (*policy.environments)[env] = {std::vector<std::string>{}, std::vector<std::string>{},
                                     std::vector<std::string>{}};
    }
    // Every field is set before SignCanonical; changing one afterwards would leave clientSig over
    // a different text.
    policy.deviceId = owner->identity.deviceId;
    auto sig = security::SignCanonical(policy, owner->identity);
    must(sig.Ok());
    policy.clientSig = *sig;
    must(!layout::writeRecordAtomic(layout::policyPath(root), policy, layout::kPublicFileMode));

    // Rebuilds the signed text from the written policy, without its signature, so the bare check
    // below runs on the same bytes.
    canonical = security::CanonicalJSONWithoutSig(domain::ToJSON(policy));
    auto rawSig = security::UB64(policy.clientSig);
    auto rawKey = security::UB64(owner->identity.signingPublicKeyB64);
    // Ed25519 signatures are 64 bytes and public keys 32; checking the sizes first keeps std::copy
    // inside the arrays.
    must(rawSig.Ok() && rawKey.Ok() && rawSig->size() == signature.size() &&
         rawKey->size() == publicKey.size());
    std::copy(rawSig->begin(), rawSig->end(), signature.begin());
    std::copy(rawKey->begin(), rawKey->end(), publicKey.begin());
    // Aborts unless the bare verification succeeds, so BM_BareVerify times an accepting check.
    must(crypto_sign_verify_detached(signature.data(), bytes(canonical), canonical.size(),
                                     publicKey.data()) == 0);
  }
  ~Project() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Setup has no error path: any failed step stops the whole benchmark run.
  static void must(bool ok) {
    if (!ok) std::abort();
  }
  static const unsigned char* bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  }
};

// Built once on first use and destroyed at exit, which removes the scratch directory.
const Project& project() {
  static const Project p;
  return p;
}

// Times Open and one policy read together; compare with BM_Open and BM_ReadPolicy, which time each
// step apart.
void BM_OpenAndReadPolicy(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) {
    security::ForgetVerifiedSignatures();  // each run as a fresh process makes it
    auto repo = store::Open(p.root);
    if (!repo) std::abort();
    auto policy = repo->readPolicy();
    if (!policy) std::abort();
    benchmark::DoNotOptimize(policy->version);
  }
}
BENCHMARK(BM_OpenAndReadPolicy);

void BM_Open(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) {
    security::ForgetVerifiedSignatures();  // each run as a fresh process makes it
    auto repo = store::Open(p.root);
    if (!repo) std::abort();
    benchmark::DoNotOptimize(repo->Manifest.id);
  }
}
BENCHMARK(BM_Open);

void BM_ReadPolicy(benchmark::State& state) {
  const Project& p = project();
  // Opened once before the loop, so only readPolicy is timed.
  auto repo = store::Open(p.root);
  if (!repo) std::abort();
  for (auto _ : state) {
    security::ForgetVerifiedSignatures();
    auto policy = repo->readPolicy();
    if (!policy) std::abort();
    benchmark::DoNotOptimize(policy->version);
  }
}
BENCHMARK(BM_ReadPolicy);

// The floor: one Ed25519 verification of the policy's signed text, with no file reads or decoding.
void BM_BareVerify(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(
        p.signature.data(), Project::bytes(p.canonical), p.canonical.size(), p.publicKey.data()));
  }
}
BENCHMARK(BM_BareVerify);

}  // namespace
