// Lexer throughput on a generated policy of several megabytes, through the
// lexer itself and through the token table's regular expressions alone.
#include <benchmark/benchmark.h>

#include "bench/policy_gen.hpp"
#include "lexer/lexer.hpp"

namespace {

const std::string& policy() {
  static const std::string text = qel::bench::generatePolicy(8u << 20);
  return text;
}

void BM_LexerCompile(benchmark::State& state) {
  const std::string& text = policy();
  for (auto _ : state) {
    auto tokens = qel::lexer::NewLexer(text).Compile();
    benchmark::DoNotOptimize(tokens.packed().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LexerCompile)->Unit(benchmark::kMillisecond);

void BM_LexerNextToken(benchmark::State& state) {
  const std::string& text = policy();
  for (auto _ : state) {
    qel::lexer::Lexer lx = qel::lexer::NewLexer(text);
    std::size_t n = 0;
    for (auto t = lx.NextToken(); !t.IsEmpty(); t = lx.NextToken()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LexerNextToken)->Unit(benchmark::kMillisecond);

// The reference path: every token found by trying the table's regexes in order.
void BM_TokenTableRegex(benchmark::State& state) {
  const std::string& text = policy();
  std::string_view src = text;
  for (auto _ : state) {
    std::size_t pos = 0, n = 0;
    while (pos < src.size()) {
      char c = src[pos];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos;
        continue;
      }
      auto m = qel::lexer::matchTokenByTable(src.substr(pos));
      pos += m.Row < 0 ? 1 : m.Length;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenTableRegex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
