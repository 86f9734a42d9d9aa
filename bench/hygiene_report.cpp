// The hygiene report with the unused-variable check on a project of 1,000 variables and a
// working tree of about 40 MiB of application code, beside its floor: the reference scanner's
// own walk of the same tree. The report reads every variable's metadata and walks the tree
// once, so it should stay within a small factor of the walk alone.
#include "app/hygiene_report.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "scanner/references.h"
#include "store/repository.h"

namespace {

namespace app = quillsafe::app;
namespace store = quillsafe::store;

constexpr int kVariables = 1000;
constexpr std::size_t kTreeBytes = 40u << 20;
constexpr std::size_t kFileBytes = 128u << 10;

std::string keyFor(int i) {
  return "VARIABLE_" + std::to_string(100000 + i);
}

// writeTree fills root with source files in a few languages whose lines now and then read a
// variable (nine in ten of them), the rest ordinary code.
void writeTree(const std::string& root) {
  std::mt19937 random(7);
  const char* extensions[] = {".php", ".js", ".py", ".rb", ".go", ".ts"};
  std::size_t written = 0;
  for (int file = 0; written < kTreeBytes; ++file) {
    const std::string dir = root + "/src/module" + std::to_string(file % 40);
    std::filesystem::create_directories(dir);
    const char* ext = extensions[file % 6];
    std::ofstream out(dir + "/file" + std::to_string(file) + ext);
    std::size_t size = 0;
    while (size < kFileBytes) {
      std::string line;
      const int key = static_cast<int>(random() % (kVariables * 10 / 9));
      switch (random() % 8) {
        case 0:
          line = std::string(ext) == ".php"  ? "  $v = env('" + keyFor(key) + "', 'fallback');"
                 : std::string(ext) == ".py" ? "  v = os.getenv(\"" + keyFor(key) + "\")"
                                             : "  const v = process.env." + keyFor(key) + ";";
          break;
        default:
          line = "  const total" + std::to_string(size) +
                 " = items.reduce((a, b) => a + b.price, " + std::to_string(random() % 1000) +
                 "); // keep the order stable";
      }
      out << line << '\n';
      size += line.size() + 1;
    }
    written += size;
  }
}

class Project {
 public:
  Project() {
    std::string templ = (std::filesystem::temp_directory_path() / "qs-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir_ = templ;
    root_ = dir_ + "/project";
    std::filesystem::create_directories(root_);
    ::setenv("QUILLSAFE_KEYSTORE", (dir_ + "/keystore").c_str(), 1);
    ::unsetenv("QUILLSAFE_CI_TOKEN");
    store::SetupOptions options;
    options.projectName = "bench";
    options.environments = {{"local", "local"}};
    options.deviceName = "bench";
    auto repo = store::Setup(root_, options);
    if (!repo) std::abort();
    repo_ = std::make_unique<store::Repository>(std::move(*repo));
    std::map<std::string, std::string> values;
    for (int i = 0; i < kVariables; ++i)
      values.emplace(keyFor(i), "value-" + std::to_string(i));
    if (!repo_->PutVariables("local", values, {})) std::abort();
    writeTree(root_);
  }
  ~Project() {
    repo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  store::Repository& repo() { return *repo_; }
  const std::string& root() const { return root_; }

 private:
  std::string dir_;
  std::string root_;
  std::unique_ptr<store::Repository> repo_;
};

Project& project() {
  static Project p;
  return p;
}

void BM_ReferenceWalk(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    auto references = quillsafe::scanner::ScanReferences(p.root(), p.repo().Manifest.scanIgnores);
    if (!references) state.SkipWithError(references.Err().Message().c_str());
    benchmark::DoNotOptimize(references);
  }
}
BENCHMARK(BM_ReferenceWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HygieneReportUnused(benchmark::State& state) {
  Project& p = project();
  app::HygieneReportOptions options;
  options.unused = true;
  options.staleAfter = std::chrono::hours(24 * 90);
  options.rotationAfter = std::chrono::hours(24 * 180);
  std::int64_t findings = 0;
  for (auto _ : state) {
    auto report = app::buildHygieneReport(p.repo(), {"local"}, options);
    if (!report) {
      state.SkipWithError(report.Err().Message().c_str());
      break;
    }
    findings = static_cast<std::int64_t>(report->findings.size());
  }
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_HygieneReportUnused)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

namespace {

// What the report adds to the walk: every variable's metadata, verified.
void BM_VariableMetadata(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    auto metadata = p.repo().ReadVariableMetadata("local");
    if (!metadata) state.SkipWithError(metadata.Err().Message().c_str());
    benchmark::DoNotOptimize(metadata);
  }
}
BENCHMARK(BM_VariableMetadata)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
