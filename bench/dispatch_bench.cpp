// Per-connection dispatch cost: make the connection record and run a policy of
// K listeners that each compare conn.ip with a distinct address (none matches,
// so all K run), against the same policy as one Lua 5.4 function run by an
// embedded interpreter that builds its connection table per call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
