// Per-connection dispatch cost: make the connection record and run a policy of
// K listeners that each compare conn.ip with a distinct address (none matches,
// so all K run), against the same policy as one Lua 5.4 function run by an
// embedded interpreter that builds its connection table per call.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/prefix_gen.hpp"
#include "policy/loader.hpp"
#include "sets/sets.hpp"

#include "compiler/compiler.hpp"
#include "lexer/lexer.hpp"
#include "parser/parser.hpp"
#include "runtime/listener.hpp"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

std::string address(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

std::vector<qel::runtime::Listener> qelPolicy(int k) {
  std::string text;
  for (int i = 0; i < k; ++i) {
    text += "listener Rule" + std::to_string(i) + "(conn) {\n  if conn.ip == '" + address(i) +
            "' then drop end\n}\n";
  }
  const auto tokens = qel::lexer::NewLexer(text).Compile();
  const auto parsed = qel::parser::NewParser(tokens).Parse();
  std::vector<qel::runtime::Listener> listeners;
  for (const auto& l : parsed.value()->Listeners) {
    std::shared_ptr<const qel::bytecode::Chunk> chunk = qel::compiler::CompileListener(l).value();
    listeners.push_back({std::string(l.Name), chunk, qel::runtime::Prepare(chunk)});
  }
  return listeners;
}

class LuaPolicy {
 public:
  explicit LuaPolicy(int k) : L(luaL_newstate()) {
    luaL_openlibs(L);
    std::string src = "function policy(conn)\n";
    for (int i = 0; i < k; ++i) {
      src += "  if conn.ip == '" + address(i) + "' then return 'drop' end\n";
    }
    src += "  return 'accept'\nend\n";
    if (luaL_dostring(L, src.c_str()) != LUA_OK) std::abort();
    lua_getglobal(L, "policy");
    ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  ~LuaPolicy() { lua_close(L); }

  bool accepted(const char* ip, lua_Integer port) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
    lua_createtable(L, 0, 8);
    auto text = [&](const char* key, const char* value) {
      lua_pushstring(L, value);
      lua_setfield(L, -2, key);
    };
    auto integer = [&](const char* key, lua_Integer value) {
      lua_pushinteger(L, value);
      lua_setfield(L, -2, key);
    };
    text("type", "tcp");
    text("protocol", "all");
    text("ip", ip);
    integer("port", port);
    text("country", "US");
    text("hostname", "localhost");
    integer("timestamp", 1672531200);
    text("payload", "");
    lua_call(L, 1, 1);
    const bool accept = lua_tostring(L, -1)[0] == 'a';
    lua_pop(L, 1);
    return accept;
  }

 private:
  lua_State* L;
  int ref_;
};

bool qelAccepted(const std::vector<qel::runtime::Listener>& listeners,
                 const qel::runtime::GlobalsMap& globals) {
  const auto conn = qel::runtime::NewConn("127.0.0.1", 40000, "all");
  return qel::runtime::Dispatch(conn, globals, listeners).accepted;
}

void BM_QelDispatch(benchmark::State& state) {
  const auto listeners = qelPolicy(static_cast<int>(state.range(0)));
  const qel::runtime::GlobalsMap globals;
  for (auto _ : state) {
    if (!qelAccepted(listeners, globals)) state.SkipWithError("wrong outcome");
  }
}
BENCHMARK(BM_QelDispatch)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

void BM_LuaDispatch(benchmark::State& state) {
  LuaPolicy lua(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!lua.accepted("127.0.0.1", 40000)) state.SkipWithError("wrong outcome");
  }
}
BENCHMARK(BM_LuaDispatch)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// Both, in alternating batches; `ratio` is Lua's time over qel's (goal: >= 1).
void BM_QelVsLua(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const auto listeners = qelPolicy(k);
  const qel::runtime::GlobalsMap globals;
  LuaPolicy lua(k);
  const int batch = std::max(1, 20000 / k);
  double qelSeconds = 0, luaSeconds = 0;
  std::int64_t calls = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(qelAccepted(listeners, globals));
    auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(lua.accepted("127.0.0.1", 40000));
    auto t2 = Clock::now();
    qelSeconds += std::chrono::duration<double>(t1 - t0).count();
    luaSeconds += std::chrono::duration<double>(t2 - t1).count();
    calls += batch;
  }
  state.counters["qel_ns"] = qelSeconds * 1e9 / static_cast<double>(calls);
  state.counters["lua_ns"] = luaSeconds * 1e9 / static_cast<double>(calls);
  state.counters["ratio"] = luaSeconds / qelSeconds;
}
BENCHMARK(BM_QelVsLua)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A block list of a million prefixes in one listener, `if conn.ip in blocked
// then drop end`, against the one-rule policy `if conn.ip == '10.0.0.1' then
// drop end` and the same list's first 1,000 addresses as 1,000 listeners, in
// alternating batches over the same peers (half in the list, half not), each
// record made as the server makes it, with the address as a number.
// `ratio` is the set's time over the one rule's (goal: <= 1.5). A set of 16
// entries, which stays in the cache, shows what is the lookup's own work and
// what is waiting for memory.
using qel::sets::AddressSet;

class SetPolicies {
 public:
  SetPolicies() {
    const auto prefixes = qel::bench::generatePrefixes(1'000'000);
    const std::string folder = std::filesystem::temp_directory_path() / "qel-dispatch-bench";
    std::filesystem::create_directories(folder);
    {
      std::ofstream file(folder + "/blocked.txt");
      for (const auto& p : prefixes) {
        file << qel::bench::text({p.ipv6, p.first}) << '/' << p.length << '\n';
      }
    }
    set = load(
        "global blocked = new AddressSet('blocked.txt')\n"
        "listener Block(conn) {\n  if conn.ip in blocked then drop end\n}\n",
        folder);
    std::filesystem::remove_all(folder);
    oneRule = load("listener Rule(conn) {\n  if conn.ip == '10.0.0.1' then drop end\n}\n", "");
    std::string chain;
    for (int i = 0; i < 1000; ++i) {
      chain += "listener Rule" + std::to_string(i) + "(conn) {\n  if conn.ip == '" +
               qel::bench::text({prefixes[i].ipv6, prefixes[i].first}) + "' then drop end\n}\n";
    }
    chain1000 = load(chain, "");
    std::string few = "global few = '";
    for (int i = 0; i < 16; ++i)
      few += qel::bench::text({prefixes[i].ipv6, prefixes[i].first}) + " ";
    smallSet = load(few + "'\nlistener Block(conn) {\n  if conn.ip in few then drop end\n}\n", "");
    std::mt19937_64 rng(3);
    AddressSet::Builder builder;
    for (const auto& p : prefixes) builder.Add(p);
    const AddressSet reference = builder.Build();
    while (peers.size() < 4096) {
      qel::sets::Address a;
      if (peers.size() % 2 == 0) {
        const auto& p = prefixes[rng() % prefixes.size()];
        a = {p.ipv6, p.first | (qel::bench::randomBits(rng) & qel::bench::hostMask(p))};
      } else {
        a = qel::bench::randomAddress(rng, rng() % 100 >= 85);
        if (reference.Contains(a)) continue;
      }
      peers.push_back({qel::bench::text(a), a});
    }
  }

  static qel::runtime::PolicyRef load(const std::string& text, const std::string& folder) {
    auto loaded = qel::policy::LoadPolicy(text, {.folder = folder});
    if (!loaded.ok()) std::abort();
    return loaded.value().policy;
  }

  struct Peer {
    std::string ip;
    qel::sets::Address address;
  };
  qel::runtime::PolicyRef set, oneRule, chain1000, smallSet;
  std::vector<Peer> peers;
};

// This thread's CPU time in seconds: what the other processes on the machine
// do changes it less than the time on the clock.
double threadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool judged(const qel::runtime::Policy& policy, const SetPolicies::Peer& peer) {
  const auto conn = qel::runtime::NewConn(peer.ip, 40000, "all", &peer.address);
  return qel::runtime::Dispatch(conn, policy.globals, policy.listeners).accepted;
}

void BM_SetVsOneRule(benchmark::State& state) {
  static const SetPolicies policies;
  const auto& peers = policies.peers;
  double seconds[4] = {0, 0, 0, 0};
  std::int64_t calls = 0;
  std::size_t accepted = 0;
  for (auto _ : state) {
    const qel::runtime::Policy* order[4] = {policies.oneRule.get(), policies.set.get(),
                                            policies.chain1000.get(), policies.smallSet.get()};
    for (int k = 0; k < 4; ++k) {
      const int rounds = k == 2 ? 1 : 16;  // the chain is slow: fewer rounds
      const double t0 = threadSeconds();
      for (int r = 0; r < rounds; ++r) {
        for (const auto& peer : peers) accepted += judged(*order[k], peer);
      }
      seconds[k] += (threadSeconds() - t0) / rounds;
    }
    calls += static_cast<std::int64_t>(peers.size());
  }
  benchmark::DoNotOptimize(accepted);
  const double n = static_cast<double>(calls);
  state.counters["one_rule_ns"] = seconds[0] * 1e9 / n;
  state.counters["set_1M_ns"] = seconds[1] * 1e9 / n;
  state.counters["chain_1000_ns"] = seconds[2] * 1e9 / n;
  state.counters["set_16_ns"] = seconds[3] * 1e9 / n;
  state.counters["ratio"] = seconds[1] / seconds[0];
}
BENCHMARK(BM_SetVsOneRule)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
