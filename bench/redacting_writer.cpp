// Throughput of the masking writer over 64 MiB of log-like text written in 64 KiB chunks, as a
// child's output arrives through a pipe, with 0, 10 and 1,000 random values of 16 to 48 bytes
// (a few of which appear in the text), and the cost of building the automaton for them.
#include "app/redacting_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using quillsafe::Error;
using quillsafe::app::redactingWriter;

constexpr std::size_t kTextBytes = std::size_t{64} << 20;
constexpr std::size_t kChunk = std::size_t{64} << 10;

std::vector<std::string> randomValues(std::size_t count) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+/=";
  std::mt19937 rng(static_cast<unsigned>(count) * 7919u + 1);
  std::vector<std::string> values(count);
  for (std::string& v : values) {
    const std::size_t len = 16 + rng() % 33;
    for (std::size_t k = 0; k < len; ++k)
      v += alphabet[rng() % alphabet.size()];
  }
  return values;
}

// Lines as a web service logs them, with one of the values in about one line in 500.
std::string logText(const std::vector<std::string>& values) {
  static const char* const levels[] = {"INFO", "DEBUG", "WARN", "INFO", "ERROR"};
  static const char* const words[] = {"request",       "completed",  "user",
                                      "session",       "cache",      "miss",
                                      "hit",           "query",      "database",
                                      "timeout",       "retry",      "upstream",
                                      "payload",       "accepted",   "queue",
                                      "worker",        "token",      "refreshed",
                                      "GET",           "POST",       "/api/v1/orders",
                                      "/health",       "status=200", "status=404",
                                      "latency_ms=12", "bytes=5120", "region=eu-west-1",
                                      "trace",         "span"};
  std::mt19937 rng(42);
  std::string text;
  text.reserve(kTextBytes + 256);
  std::size_t line = 0;
  while (text.size() < kTextBytes) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2026-12-15T23:%02zu:%02zu.%03zuZ ", line / 3600 % 60,
                  line / 60 % 60, line % 1000);
    text += stamp;
    text += levels[rng() % 5];
    text += " pid=";
    text += std::to_string(1000 + rng() % 9000);
    text += " request_id=";
    for (int k = 0; k < 16; ++k)
      text += "0123456789abcdef"[rng() % 16];
    const int count = 4 + static_cast<int>(rng() % 8);
    for (int k = 0; k < count; ++k) {
      text += ' ';
      text += words[rng() % (sizeof words / sizeof words[0])];
    }
    if (!values.empty() && rng() % 500 == 0) {
      text += " key=";
      text += values[rng() % values.size()];
    }
    text += '\n';
    ++line;
  }
  text.resize(kTextBytes);
  return text;
}

void BM_Write(benchmark::State& state) {
  const std::vector<std::string> values = randomValues(static_cast<std::size_t>(state.range(0)));
  const std::string text = logText(values);
  std::size_t written = 0;
  redactingWriter writer(
      [&written](std::string_view bytes) {
        written += bytes.size();
        return Error();
      },
      values);
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      benchmark::DoNotOptimize(writer.Write(std::string_view(text).substr(at, kChunk)));
    }
    benchmark::DoNotOptimize(writer.Flush());
  }
  benchmark::DoNotOptimize(written);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["out_ratio"] =
      static_cast<double>(written) / static_cast<double>(state.iterations() * text.size());
}
BENCHMARK(BM_Write)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Build(benchmark::State& state) {
  const std::vector<std::string> values = randomValues(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    redactingWriter writer([](std::string_view) { return Error(); }, values);
    benchmark::DoNotOptimize(writer);
  }
}
BENCHMARK(BM_Build)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
