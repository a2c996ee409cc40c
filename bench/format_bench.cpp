// Formatting a policy: `format::Format` on a 100,000-line policy, against lex
// + parse alone (`ParseSource`) of the same text, both in each iteration.
// `ratio` is the first time over the second (goal: <= 2). Two policies: the
// benchmarks' generated one (comments, else-if chains, lists) and one of
// ordinary rules.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/policy_gen.hpp"
#include "format/format.hpp"
#include "parser/parser.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void BM_FormatVsLexParse(benchmark::State& state) {
  static const std::string generated =
      qel::bench::generatePolicyOfLines(static_cast<std::size_t>(state.range(0)));
  static const std::string plain =
      qel::bench::generatePolicyWithoutMistakes(static_cast<std::size_t>(state.range(0)));
  const std::string& text = state.range(1) ? plain : generated;
  if (!qel::parser::ParseSource(text).ok()) {
    state.SkipWithError("the generated policy does not parse");
    return;
  }
  double formatSeconds = 0, parseSeconds = 0;
  std::size_t outBytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const qel::format::FormatResult formatted = qel::format::Format(text);
    const auto done = Clock::now();
    benchmark::DoNotOptimize(qel::parser::ParseSource(text).ok());
    const auto parsed = Clock::now();
    outBytes = formatted.ok() ? formatted.value().size() : 0;
    const double seconds = std::chrono::duration<double>(done - start).count();
    formatSeconds += seconds;
    parseSeconds += std::chrono::duration<double>(parsed - done).count();
    state.SetIterationTime(seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["format_ms"] = formatSeconds / n * 1e3;
  state.counters["lex_parse_ms"] = parseSeconds / n * 1e3;
  state.counters["ratio"] = formatSeconds / parseSeconds;
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["out_bytes"] = static_cast<double>(outBytes);
}
// The second argument: 0 for the generated policy, 1 for the one of ordinary rules.
BENCHMARK(BM_FormatVsLexParse)
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
