// Editing latency of the language server: from a didChange that carries a
// whole policy (10,000 and 100,000 lines) to its publishDiagnostics, against
// lex + parse alone of the same text, both in each iteration. `ratio` is the
// first time over the second (goal: <= 1.5). Measured for a client that asked
// for nothing (the first parse error only) and for one that declared
// publishDiagnostics (the checker's findings; `findings` counts them, their
// columns in UTF-16 code units, which a non-ASCII document makes the server
// count character by character). And formatting through the server: from a
// textDocument/formatting request about an open 100,000-line policy to its
// answer, one edit carrying the whole formatted text, against lex + parse
// alone of the same text (goal: <= 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "bench/policy_gen.hpp"
#include "lexer/lexer.hpp"
#include "lsp/handler.hpp"
#include "lsp/transport.hpp"
#include "parser/parser.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Document {
  std::string text;
  std::string framedChange;  // the didChange message, framed, as an editor sends it
};

// The benchmarks' generated policy of exactly `lines` lines, or (`clean`) one
// of about as many lines with nothing for the checker to find; with
// `nonAscii`, its first line ends in a comment holding "é".
const Document& document(std::size_t lines, bool clean, bool nonAscii) {
  static std::map<std::tuple<std::size_t, bool, bool>, Document> made;
  auto it = made.find({lines, clean, nonAscii});
  if (it != made.end()) return it->second;
  Document doc;
  doc.text = clean ? qel::bench::generatePolicyWithoutMistakes(lines)
                   : qel::bench::generatePolicyOfLines(lines);
  if (nonAscii) doc.text.insert(doc.text.find('\n'), " // \u00e9");
  const nlohmann::json change = {
      {"jsonrpc", "2.0"},
      {"method", "textDocument/didChange"},
      {"params",
       {{"textDocument", {{"uri", "file:///bench/policy.qel"}, {"version", 2}}},
        {"contentChanges", nlohmann::json::array({{{"text", doc.text}}})}}}};
  const std::string body = change.dump();
  doc.framedChange = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return made.emplace(std::tuple(lines, clean, nonAscii), std::move(doc)).first->second;
}

// The framed "initialize" of a client that declares publishDiagnostics.
const std::string& initializeWithChecks() {
  static const std::string framed = [] {
    const nlohmann::json init = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "initialize"},
        {"params",
         {{"capabilities",
           {{"textDocument", {{"publishDiagnostics", nlohmann::json::object()}}}}}}}};
    const std::string body = init.dump();
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  return framed;
}

// A session's methods, initialized (outside any measured span) as the client
// asked: with checks, or without any initialize.
qel::lsp::Methods session(bool checks) {
  qel::lsp::Methods methods;
  if (checks) {
    qel::lsp::StringInput in(initializeWithChecks());
    qel::lsp::StringOutput out;
    qel::lsp::Transport(in, out).Run(methods);
  }
  return methods;
}

// Everything the session writes for the framed message.
std::string serve(qel::lsp::Methods& methods, const std::string& framed) {
  qel::lsp::StringInput in(framed);
  qel::lsp::StringOutput out;
  qel::lsp::Transport(in, out).Run(methods);
  return out.text;
}

// The front end as every command uses it.
bool lexAndParse(const std::string& text) { return qel::parser::ParseSource(text).ok(); }

// The number of diagnostics in `out` when it is one publishDiagnostics of the
// benchmark's document; -1 otherwise.
long diagnosticsPublished(const std::string& out) {
  const std::size_t body = out.find("\r\n\r\n");
  if (!out.starts_with("Content-Length: ") || body == std::string::npos) return -1;
  const auto message = nlohmann::json::parse(out.substr(body + 4), nullptr, false);
  if (message.is_discarded() || message.value("method", "") != "textDocument/publishDiagnostics" ||
      message["params"].value("uri", "") != "file:///bench/policy.qel") {
    return -1;
  }
  return static_cast<long>(message["params"]["diagnostics"].size());
}

void didChangeToPublish(benchmark::State& state, bool checks) {
  const bool clean = state.range(1) != 0;
  const Document& doc =
      document(static_cast<std::size_t>(state.range(0)), clean, state.range(2) != 0);
  qel::lsp::Methods warm = session(checks);
  const long published = diagnosticsPublished(serve(warm, doc.framedChange));
  if ((!clean && lineCount(doc.text) != static_cast<std::size_t>(state.range(0))) ||
      !lexAndParse(doc.text) || published < 0 || (!checks && published != 0)) {
    state.SkipWithError("the policy does not give one publishDiagnostics (empty without checks)");
    return;
  }
  double publishSeconds = 0, parseSeconds = 0;
  for (auto _ : state) {
    // Built outside the measured span.
    qel::lsp::Methods methods = session(checks);
    qel::lsp::StringInput in(doc.framedChange);
    qel::lsp::StringOutput out;
    const auto start = Clock::now();
    qel::lsp::Transport(in, out).Run(methods);
    const auto publishedAt = Clock::now();
    benchmark::DoNotOptimize(out.text.data());
    benchmark::DoNotOptimize(lexAndParse(doc.text));
    const auto parsed = Clock::now();
    const double seconds = std::chrono::duration<double>(publishedAt - start).count();
    publishSeconds += seconds;
    parseSeconds += std::chrono::duration<double>(parsed - publishedAt).count();
    state.SetIterationTime(seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["publish_ms"] = publishSeconds / n * 1e3;
  state.counters["lex_parse_ms"] = parseSeconds / n * 1e3;
  state.counters["ratio"] = publishSeconds / parseSeconds;
  state.counters["bytes"] = static_cast<double>(doc.text.size());
  state.counters["findings"] = static_cast<double>(published);
}

// A message as the wire carries it.
std::string framed(const nlohmann::json& message) {
  const std::string body = message.dump();
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_FormattingThroughServer(benchmark::State& state) {
  // The generated policy is laid out the house way already: as it is, the
  // answer is no edit; with CRLF line ends, every line changes and the answer
  // carries the whole formatted text.
  Document doc = document(static_cast<std::size_t>(state.range(0)), false, false);
  if (state.range(1) != 0) {
    std::string crlf;
    crlf.reserve(doc.text.size() + static_cast<std::size_t>(state.range(0)));
    for (const char c : doc.text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    doc.text = std::move(crlf);
  }
  const nlohmann::json open = {
      {"jsonrpc", "2.0"},
      {"method", "textDocument/didOpen"},
      {"params", {{"textDocument", {{"uri", "file:///bench/policy.qel"}, {"text", doc.text}}}}}};
  const nlohmann::json initialize = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "initialize"},
      {"params",
       {{"capabilities", {{"textDocument", {{"formatting", nlohmann::json::object()}}}}}}}};
  const nlohmann::json format = {{"jsonrpc", "2.0"},
                                 {"id", 2},
                                 {"method", "textDocument/formatting"},
                                 {"params",
                                  {{"textDocument", {{"uri", "file:///bench/policy.qel"}}},
                                   {"options", {{"tabSize", 2}, {"insertSpaces", true}}}}}};
  // Opened, as an editor's session would have it, outside any measured span.
  qel::lsp::Methods methods;
  serve(methods, framed(initialize));
  serve(methods, framed(open));
  const std::string request = framed(format);
  const std::string answer = serve(methods, request);
  const auto body =
      nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  const std::size_t edits = state.range(1) != 0 ? 1 : 0;
  if (body.is_discarded() || !body.contains("result") || !body["result"].is_array() ||
      body["result"].size() != edits) {
    state.SkipWithError("formatting does not answer with the edits expected");
    return;
  }
  double formatSeconds = 0, parseSeconds = 0;
  for (auto _ : state) {
    qel::lsp::StringInput in(request);
    qel::lsp::StringOutput out;
    const auto start = Clock::now();
    qel::lsp::Transport(in, out).Run(methods);
    const auto answered = Clock::now();
    benchmark::DoNotOptimize(out.text.data());
    benchmark::DoNotOptimize(lexAndParse(doc.text));
    const auto parsed = Clock::now();
    const double seconds = std::chrono::duration<double>(answered - start).count();
    formatSeconds += seconds;
    parseSeconds += std::chrono::duration<double>(parsed - answered).count();
    state.SetIterationTime(seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["format_ms"] = formatSeconds / n * 1e3;
  state.counters["lex_parse_ms"] = parseSeconds / n * 1e3;
  state.counters["ratio"] = formatSeconds / parseSeconds;
  state.counters["bytes"] = static_cast<double>(doc.text.size());
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}

void BM_DidChangeToPublish(benchmark::State& state) { didChangeToPublish(state, false); }
void BM_DidChangeToPublishWithChecks(benchmark::State& state) { didChangeToPublish(state, true); }

// Arguments: the lines, then 0 for the generated policy (with checks, about
// one finding every five lines) or 1 for one without mistakes, then 1 for a
// non-ASCII document.
BENCHMARK(BM_DidChangeToPublish)
    ->Args({10'000, 0, 0})
    ->Args({100'000, 0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DidChangeToPublishWithChecks)
    ->Args({10'000, 0, 0})
    ->Args({100'000, 0, 0})
    ->Args({100'000, 0, 1})
    ->Args({10'000, 1, 0})
    ->Args({100'000, 1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Arguments: the lines of the generated policy, then 1 for CRLF line ends.
BENCHMARK(BM_FormattingThroughServer)
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
