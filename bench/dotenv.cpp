// Reading, rendering and merging a 10,000-line dotenv file: the work of every push, pull and
// diff of a large environment. The file mixes what real files hold: comments, blank lines,
// export prefixes, bare, double-quoted, single-quoted and escaped values, trailing comments.
#include "dotenv/dotenv.h"

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/streams.h"

namespace {

namespace dotenv = quillsafe::dotenv;

constexpr int kLines = 10000;

std::string keyFor(int i) {
  return "VARIABLE_" + std::to_string(100000 + i);
}

// valueFor gives values that the writer writes bare, double-quoted and escaped in turn.
std::string valueFor(int i) {
  switch (i % 5) {
    case 0:
      return "postgres://app:s3cr3t-" + std::to_string(i * 7919) + "@db.internal:5432/app";
    case 1:
      return "two words and a # mark " + std::to_string(i);
    case 2:
      return "pa$$word-" + std::to_string(i);
    case 3:
      return "say \"hi\"\tand\\go " + std::to_string(i);
    default:
      return "caf\xc3\xa9 " + std::to_string(i);
  }
}

std::string fileText() {
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    const std::string key = keyFor(i);
    const std::string n = std::to_string(i * 31);
    switch (i % 10) {
      case 0:
        text += "# Section " + n + ": settings of the service";
        break;
      case 1:
        text += "";
        break;
      case 2:
        text += "export " + key + "=bare-" + n;
        break;
      case 3:
        text += key + "=\"double quoted " + n + " with \\\"escapes\\\"\\n\"";
        break;
      case 4:
        text += key + "='single quoted $" + n + "'";
        break;
      case 5:
        text += key + "=value-" + n + " # trailing comment";
        break;
      case 6:
        text += "# " + key + "=disabled-" + n;
        break;
      case 7:
        text += "  " + key + " = https://example.com/" + n + "#fragment  ";
        break;
      case 8:
        text += key + "=";
        break;
      default:
        text += key + "=" + std::string(64, 'a' + static_cast<char>(i % 26));
        break;
    }
    text += '\n';
  }
  return text;
}

std::map<std::string, std::string> valuesOf(int n) {
  std::map<std::string, std::string> values;
  for (int i = 0; i < n; ++i)
    values.emplace(keyFor(i), valueFor(i));
  return values;
}

void BM_ParseText(benchmark::State& state) {
  const std::string text = fileText();
  for (auto _ : state) {
    dotenv::File file = dotenv::ParseText(text);
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);

void BM_ParseStream(benchmark::State& state) {
  const std::string text = fileText();
  for (auto _ : state) {
    quillsafe::StringInput in(text);
    auto file = dotenv::Parse(in);
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStream)->Unit(benchmark::kMillisecond);

void BM_Render(benchmark::State& state) {
  const std::map<std::string, std::string> values = valuesOf(kLines);
  for (auto _ : state) {
    std::string text = dotenv::Render(values, {});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);

void BM_Merge(benchmark::State& state) {
  const std::string existing = fileText();
  const std::map<std::string, std::string> values = valuesOf(kLines);
  for (auto _ : state) {
    std::string text = dotenv::Merge(existing, values, {}, false);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond);

}  // namespace
