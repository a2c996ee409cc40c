// Checking a policy: `checker::Check` on a 100,000-line policy (its parse with
// positions included), against lex + parse alone of the same text as every
// command runs it, both in each iteration. `ratio` is the first time over the
// second (goal: <= 1.3). Two policies: the benchmarks' generated one, whose
// random rules hold a mistake every few lines (about 20,000 findings, each a
// message to write), and one of ordinary rules with none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "bench/policy_gen.hpp"
#include "checker/checker.hpp"
#include "parser/parser.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void BM_CheckVsLexParse(benchmark::State& state) {
  static const std::string generated =
      qel::bench::generatePolicyOfLines(static_cast<std::size_t>(state.range(0)));
  static const std::string clean =
      qel::bench::generatePolicyWithoutMistakes(static_cast<std::size_t>(state.range(0)));
  const std::string& text = state.range(1) ? clean : generated;
  if (!qel::parser::ParseSource(text).ok()) {
    state.SkipWithError("the generated policy does not parse");
    return;
  }
  double checkSeconds = 0, parseSeconds = 0;
  std::size_t findings = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const qel::checker::Report report = qel::checker::Check(text);
    const auto checked = Clock::now();
    benchmark::DoNotOptimize(qel::parser::ParseSource(text).ok());
    const auto parsed = Clock::now();
    findings = report.errors + report.warnings;
    const double seconds = std::chrono::duration<double>(checked - start).count();
    checkSeconds += seconds;
    parseSeconds += std::chrono::duration<double>(parsed - checked).count();
    state.SetIterationTime(seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["check_ms"] = checkSeconds / n * 1e3;
  state.counters["lex_parse_ms"] = parseSeconds / n * 1e3;
  state.counters["ratio"] = checkSeconds / parseSeconds;
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["bytes"] = static_cast<double>(text.size());
}
// The second argument: 0 for the generated policy, 1 for the one without mistakes.
BENCHMARK(BM_CheckVsLexParse)
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
