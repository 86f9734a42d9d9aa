// The diff driver's work for a diff of many records: each record file read into its one line.
// git runs the driver once per side of each changed file; this measures the reading alone, over
// 125 to 1,000 value records, and states the growth (linear is expected: each record is read
// once, on its own).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "domain/record_summary.h"
#include "domain/records.h"

namespace {

namespace domain = quillsafe::domain;

std::vector<std::string> valueFiles(int count) {
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    domain::ValueRecord r;
    r.schema = std::string(domain::kValueSchema);
    r.projectId = "proj_0123456789abcdef";
    r.environment = "production";
    r.key = "KEY_" + std::to_string(i);
    r.version = 1 + i % 7;
    r.updatedAt = "2026-03-01T09:30:05.123456789Z";
    r.updatedByDeviceId = "dev_0123456789abcdef0123456789abcdef";
    r.secret.name = r.key;
    r.secret.env = r.environment;
    r.secret.ciphertext = "b64:" + std::string(88, 'Q');
    r.secret.nonce = "b64:" + std::string(32, 'N');
    r.secret.alg = "xchacha20-poly1305";
    r.secret.clientSig = std::string(88, 'S');
    files.push_back(domain::WriteRecord(r));
  }
  return files;
}

void BM_SummarizeValueRecords(benchmark::State& state) {
  const std::vector<std::string> files = valueFiles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& file : files)
      bytes += domain::SummarizeRecord(file).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SummarizeValueRecords)->Arg(125)->Arg(250)->Arg(500)->Arg(1000)->Complexity();

}  // namespace
