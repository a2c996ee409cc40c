// Front-end throughput: lex + parse + compile of a generated policy of several
// megabytes, against Lua 5.4's parser (`luac5.4 -p`) on the equivalent Lua
// program of the same size, in the same run. And the peak memory of
// `qel disasm` on a larger generated policy, against the policy's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/policy_gen.hpp"
#include "compiler/compiler.hpp"
#include "parser/parser.hpp"

extern char** environ;

namespace {

constexpr std::size_t kPolicyBytes = 8u << 20;

const std::string& qelPolicy() {
  static const std::string text = qel::bench::generatePolicy(kPolicyBytes);
  return text;
}

const std::string& luaPolicyPath() {
  static const std::string path = [] {
    auto p = std::filesystem::temp_directory_path() / "qel-frontend-bench.lua";
    std::ofstream(p, std::ios::binary)
        << qel::bench::generatePolicy(kPolicyBytes, 1, qel::bench::Dialect::Lua);
    return p.string();
  }();
  return path;
}

std::size_t luaPolicyBytes() { return std::filesystem::file_size(luaPolicyPath()); }

// Lex, parse, and compile every global and listener, as `qel run` does.
std::size_t frontEnd(const std::string& text) {
  auto parsed = qel::parser::ParseSource(text);
  if (!parsed.ok()) std::abort();
  std::size_t instructions = 0;
  for (const auto& g : parsed.value()->Globals) {
    auto c = qel::compiler::NewCompiler().Compile(g.Value);
    if (c.ok()) instructions += c.value()->Code.size();
  }
  for (const auto& l : parsed.value()->Listeners) {
    auto c = qel::compiler::CompileListener(l);
    if (!c.ok()) std::abort();
    instructions += c.value()->Code.size();
  }
  return instructions;
}

// Seconds that `luac5.4 -p` takes on the Lua program, or a negative number
// when luac5.4 is not installed or fails.
double luacSeconds() {
  const std::string& path = luaPolicyPath();
  const char* argv[] = {"luac5.4", "-p", path.c_str(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "luac5.4", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

void BM_FrontEnd(benchmark::State& state) {
  const std::string& text = qelPolicy();
  for (auto _ : state) benchmark::DoNotOptimize(frontEnd(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FrontEnd)->Unit(benchmark::kMillisecond);

void BM_LuacParse(benchmark::State& state) {
  for (auto _ : state) {
    const double s = luacSeconds();
    if (s < 0) {
      state.SkipWithError("luac5.4 not available (Debian package lua5.4)");
      return;
    }
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * luaPolicyBytes()));
}
BENCHMARK(BM_LuacParse)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both in each iteration; `ratio` is qel's throughput over Lua's (goal: >= 1.5).
void BM_FrontEndVsLuac(benchmark::State& state) {
  const std::string& text = qelPolicy();
  double qelTotal = 0, luaTotal = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(frontEnd(text));
    qelTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double s = luacSeconds();
    if (s < 0) {
      state.SkipWithError("luac5.4 not available (Debian package lua5.4)");
      return;
    }
    luaTotal += s;
  }
  const double qelRate = static_cast<double>(text.size()) / qelTotal;
  const double luaRate = static_cast<double>(luaPolicyBytes()) / luaTotal;
  state.counters["qel_MBps"] = qelRate * state.iterations() / 1e6;
  state.counters["luac_MBps"] = luaRate * state.iterations() / 1e6;
  state.counters["ratio"] = qelRate / luaRate;
}
BENCHMARK(BM_FrontEndVsLuac)->Unit(benchmark::kMillisecond)->Iterations(10);

// Peak resident memory of `qel disasm` on a generated policy, as a multiple of
// the policy's size (`peak_ratio`; goal: <= 4). The listing goes to /dev/null.
void BM_DisasmPeakMemory(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "qel-disasm-bench.qel";
  const std::string text = qel::bench::generatePolicy(static_cast<std::size_t>(state.range(0)));
  std::ofstream(path, std::ios::binary) << text;
  const std::string pathText = path.string();
  long peakKiB = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {QEL_BINARY, "disasm", pathText.c_str(), nullptr};
    pid_t pid;
    const int spawned =
        posix_spawn(&pid, QEL_BINARY, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (spawned != 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("qel disasm failed");
      break;
    }
    peakKiB = std::max(peakKiB, usage.ru_maxrss);  // KiB on Linux
  }
  std::filesystem::remove(path);
  state.counters["script_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peakKiB) * 1024 / 1e6;
  state.counters["peak_ratio"] =
      static_cast<double>(peakKiB) * 1024 / static_cast<double>(text.size());
}
BENCHMARK(BM_DisasmPeakMemory)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
