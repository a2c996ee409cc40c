// Connection dispatch: listeners run in order on one connection record until
// one decides; the connection record's fixed fields; the peer address as the
// console and scripts see it; many connections dispatched at once.
#include "runtime/listener.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytecode/chunk.hpp"
#include "compiler/compiler.hpp"
#include "lexer/lexer.hpp"
#include "parser/parser.hpp"
#include "runtime/backend.hpp"
#include "runtime/conn.hpp"
#include "runtime/vm.hpp"
#include "stdlib/collections.hpp"
#include "stdlib/value.hpp"

namespace qel::runtime {
namespace {

using stdlib::Kind;
using stdlib::List;
using stdlib::Ref;

// GoogleTest appends the returned string to the test's name, so each row of a case table needs a
// name that is unique in its suite and made of letters and digits alone. It works for any case
// struct that has a `name` field.
template <class C>
std::string caseName(const ::testing::TestParamInfo<C>& info) {
  return info.param.name;
}

// Compiles every listener of `source`, in order, into a list of its own.
std::vector<Listener> compileListeners(const std::string& source) {
  // The source goes through lexer, parser and compiler in turn. A failure is recorded with
  // ADD_FAILURE because the ASSERT macros cannot be used in a function that returns a value. The
  // caller then gets an empty list, so most tests compare the list's size with the number of
  // bodies before they use it.
  const auto tokens = lexer::NewLexer(source).Compile();
  auto parsed = parser::NewParser(tokens).Parse();
  if (!parsed.ok()) {
    ADD_FAILURE() << parsed.error().Error();
    return {};
  }
  std::vector<Listener> out;
  for (const auto& node : parsed.value()->Listeners) {
    auto chunk = compiler::CompileListener(node);
    if (!chunk.ok()) {
      ADD_FAILURE() << chunk.error().Error();
      return {};
    }
    std::shared_ptr<const bytecode::Chunk> c = chunk.value();
    // The chunk and its prepared form travel together in one Listener. Dispatch takes the whole
    // Listener, while some tests below use one of the two parts directly.
    out.push_back(Listener{std::string(node.Name), c, Prepare(c)});
  }
  return out;
}

// One listener per body, named L0, L1, ...
std::vector<Listener> listenersOf(const std::vector<std::string>& bodies) {
  // Bodies {"x = 1", "drop"} become listener L0 holding `x = 1` and listener L1 holding `drop`.
  // The position of a body in the vector therefore fixes the name that a test expects in an
  // outcome.
  std::string source;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    source += "listener L" + std::to_string(i) + "(conn) {\n" + bodies[i] + "\n}\n";
  }
  return compileListeners(source);
}

// An element that is not text becomes a marker instead of being skipped, so a stray value still
// takes its place and makes the comparison with the expected log fail.
std::vector<std::string> textsOf(const List& list) {
  std::vector<std::string> out;
  for (const Value& v : list.Snapshot())
    out.push_back(v.isText() ? std::string(v.text()) : "<not text>");
  return out;
}

// ---------------------------------------------------------------------------
// Which listener decides. Every body may append to the global List "log" to
// show that it ran.

struct DispatchCase {
  const char* name;
  std::vector<std::string> bodies;
  bool accepted;
  std::vector<std::string> log;  // what "log" holds afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// struct. Without it a failing test would print the struct's raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class Dispatching : public ::testing::TestWithParam<DispatchCase> {};

// Runs the row's listeners over one connection with a fresh log. The row proves which bodies ran
// through the log and what was decided through the outcome, so a listener that runs after the
// decision shows up as an extra log entry.
TEST_P(Dispatching, DecidesAndStops) {
  const DispatchCase& c = GetParam();
  const auto listeners = listenersOf(c.bodies);
  // A body that does not compile leaves the list short; stop here, since an empty list would be
  // accepted by default and could pass for a real result.
  ASSERT_EQ(listeners.size(), c.bodies.size());
  auto log = stdlib::NewList();
  GlobalsMap globals{{"log", Value::ListRef(log)}, {"allowed", Value::Text("10.0.0.1")}};
  const auto conn = NewConn("10.0.0.1", 4242, "web");
  const Outcome out = Dispatch(conn, globals, listeners);
  EXPECT_EQ(out.accepted, c.accepted);
  // A row states one flag only; the two flags of an outcome must be opposites.
  EXPECT_EQ(out.dropped, !c.accepted);
  EXPECT_EQ(textsOf(*log), c.log);
  // No run changes the globals map.
  ASSERT_EQ(globals.size(), 2u);
  // StoringOverGlobalStaysLocal assigns to `allowed` in its first listener; the map must still
  // hold the old text, because an assignment in a script makes a local of that run.
  EXPECT_TRUE(globals.at("allowed") == Value::Text("10.0.0.1"));
  EXPECT_TRUE(globals.at("log") == Value::ListRef(log));
}

// Neither `accept` nor `drop` ends its own body. In DropThenAcceptDrops the append after `drop`
// still runs, so the log holds "a", and the later `accept` does not undo the drop. In
// AcceptThenDropDrops the later `drop` overrides the accept, and a fault does the same in
// AcceptThenFaultDrops. The walk to the next listener stops once a finished body has decided or
// faulted; a walk that ends undecided accepts.
const DispatchCase kDispatchCases[] = {
    {"NoListenerAccepts", {}, true, {}},
    {"EmptyBodyDecidesNothing", {""}, true, {}},
    {"AllUndecidedAccepts", {"log append 'a'", "log append 'b'"}, true, {"a", "b"}},
    {"FirstAcceptWins", {"log append 'a' accept", "log append 'b' drop"}, true, {"a"}},
    {"FirstDropWins", {"log append 'a' drop", "log append 'b' accept"}, false, {"a"}},
    {"UndecidedThenDrop",
     {"log append 'a'", "log append 'b' drop", "log append 'c'"},
     false,
     {"a", "b"}},
    {"UndecidedThenAccept",
     {"log append 'a'", "log append 'b' accept", "log append 'c' drop"},
     true,
     {"a", "b"}},
    {"AcceptThenDropDrops", {"log append 'a' accept drop", "log append 'b' accept"}, false, {"a"}},
    {"DropThenAcceptDrops", {"drop log append 'a' accept"}, false, {"a"}},
    {"AcceptThenFaultDrops",
     {"accept log append 'a' if conn.ip then drop end", "log append 'b'"},
     false,
     {"a"}},
    {"FaultStopsTheWalk",
     {"log append 'a' x = conn.port + 'abc'", "log append 'b' accept"},
     false,
     {"a"}},
    {"ComparisonFaultDrops", {"if conn.port > 'abc' then accept end", "accept"}, false, {}},
    {"LocalsDoNotLeak",
     {"secret = 'x' log append 'a'",
      "if secret == nothing then log append 'b' accept else drop end"},
     true,
     {"a", "b"}},
    {"StoringOverGlobalStaysLocal",
     {"allowed = 'nobody' log append 'a'", "if conn.ip == allowed then accept else drop end"},
     true,
     {"a"}},
    {"ConnIsTheOnlyLocal",
     {"if conn.ip == allowed then log append 'a' end",
      "if c == nothing then if L0 == nothing then accept end end", "drop"},
     true,
     {"a"}},
    {"LaterListenerSeesEarlierAppend",
     {"log append 'x'", "log remove 'x' log append 'seen'"},
     true,
     {"seen"}},
    {"ListenerNameDoesNotMatter", {"if L0 == nothing then accept end"}, true, {}},
    // Each listener starts afresh, whatever the one before it left behind.
    {"SlotsDoNotCarryValues",
     {"secret = 'x'", "if other == nothing then accept else drop end"},
     true,
     {}},
    {"ManyLocalsThenFew",
     {"a1 = 1 a2 = 2 a3 = 3 a4 = 4 a5 = 5 a6 = 6 a7 = 7 a8 = 8 a9 = 9 a10 = 10",
      "if b1 == nothing then if a1 == nothing then accept end end", "drop"},
     true,
     {}},
    {"FewLocalsThenMany",
     {"a1 = 1 a2 = 2",
      "if b1 == b2 then if b3 == b4 then if b5 == b6 then if b7 == b8 then if b9 == nothing then "
      "if a2 == nothing then accept end end end end end end",
      "drop"},
     true,
     {}},
    {"ManyLocalsTwice",
     {"a1 = 1 a2 = 2 a3 = 3 a4 = 4 a5 = 5 a6 = 6 a7 = 7 a8 = 8 a9 = 9 a10 = 10 a11 = 11",
      "b1 = 1 b2 = 2 b3 = 3 b4 = 4 b5 = 5 b6 = 6 b7 = 7 b8 = 8 b9 = 9 if a10 == nothing then "
      "accept end",
      "drop"},
     true,
     {}},
    {"ReplacedConnStaysInItsListener",
     {"conn = 'gone' if conn.ip == nothing then log append 'a' end",
      "if conn.ip == '10.0.0.1' then accept else drop end"},
     true,
     {"a"}},
    {"ConnOnlyInLaterListener", {"x = 1", "y = 2", "if conn.port == 4242 then drop end"}, true, {}},
    {"ConnCopiedToOtherName",
     {"other = conn if other.ip == '10.0.0.1' then log append 'a' end", "accept"},
     true,
     {"a"}},
    {"ConnComparedWithItself",
     {"copy = conn if copy == conn then log append 'same' end"},
     true,
     {"same"}},
};
INSTANTIATE_TEST_SUITE_P(Listeners, Dispatching, ::testing::ValuesIn(kDispatchCases),
                         caseName<DispatchCase>);

// A drop by fault says which listener faulted and why; any other outcome
// carries neither. Every outcome names the listener that decided, if any.
TEST(DispatchFaults, NameTheListenerAndCarryTheText) {
  // One row gives the bodies and the three texts expected in the outcome. When a listener faults,
  // `listener` and `decided` hold the same name, since a fault counts as that listener's decision.
  struct Row {
    const char* name;
    std::vector<std::string> bodies;
    std::string listener;  // empty: no fault
    std::string fault;
    std::string decided;  // empty: accepted by default
  };
  // Text is not taken as true or false: `if conn.ip then` faults instead of picking a branch.
  const std::string notBoolean = "VM Panic: OP_JUMP_IF_FALSE: expected boolean, got text";
  // conn.ip is 8 bytes: sixteen doublings charge all but 16 bytes of the
  // connection's text budget, and the second listener, which alone would be
  // well within it, builds 40.
  std::string nearlyAll = "s = conn.ip ";
  // The passes build 16, 32, 64 and so on up to 524288 bytes, 1048560 in all. In the second
  // listener `t + t` builds 16 bytes and uses up the budget, and adding `t` once more needs
  // another 24, which faults before `accept` is reached.
  for (int i = 0; i < 16; ++i) nearlyAll += "s = s + s ";
  const Row rows[] = {
      {"Accept", {"accept"}, "", "", "L0"},
      {"Drop", {"x = 1", "drop"}, "", "", "L1"},
      {"NoneDecides", {"x = 1", "y = 2"}, "", "", ""},
      {"FirstFaults", {"if conn.ip then accept end", "accept"}, "L0", notBoolean, "L0"},
      {"LaterFaults",
       {"x = 1", "x = conn.port + 'abc'"},
       "L1",
       "VM Panic: add: cannot add integer and text that is not a number",
       "L1"},
      {"FaultAfterAccept", {"accept if conn.ip then drop end"}, "L0", notBoolean, "L0"},
      {"DropBeforeTheFaultingOne", {"drop", "if conn.ip then accept end"}, "", "", "L0"},
      {"AcceptAfterOneThatDoesNotDecide", {"x = 1", "accept", "drop"}, "", "", "L1"},
      {"BudgetSpentByAnEarlierListener",
       {nearlyAll, "t = conn.ip t = t + t + t accept"},
       "L1",
       "VM Panic: add: a run may build at most 1048576 bytes of text",
       "L1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto listeners = listenersOf(row.bodies);
    ASSERT_EQ(listeners.size(), row.bodies.size());
    GlobalsMap globals;
    // The connection is a temporary that is gone after this statement. The outcome stays usable
    // because its pointers lead to the listeners, which live until the end of the loop body.
    const Outcome out = Dispatch(NewConn("10.0.0.1", 4242, "web"), globals, listeners);
    // A null `faulted` means that no listener faulted and is compared as an empty name; `decided`
    // is treated likewise two lines below.
    EXPECT_EQ(out.faulted ? out.faulted->Name : "", row.listener);
    EXPECT_EQ(out.fault, row.fault);
    EXPECT_EQ(out.decided ? out.decided->Name : "", row.decided);
    if (out.decided) {
      // The outcome points into the caller's vector, so that vector must neither be destroyed nor
      // reallocated while the outcome is in use. The two bounds check this by address, which a
      // copied listener with the same name would fail.
      EXPECT_GE(out.decided, listeners.data());
      EXPECT_LT(out.decided, listeners.data() + listeners.size());
    }
    if (out.faulted) {
      // One of the listeners passed in, not a copy.
      EXPECT_GE(out.faulted, listeners.data());
      EXPECT_LT(out.faulted, listeners.data() + listeners.size());
      EXPECT_TRUE(out.dropped);
    }
  }
}

// Chunks that the compiler never makes, built by hand.
TEST(DispatchChunks, ReturnOnlyAcceptsAndHandBuiltFaultDrops) {
  // A chunk that returns without accepting or dropping leaves the connection undecided, so a
  // dispatch with this listener alone ends in the default accept.
  auto returnOnly = bytecode::NewChunk();
  returnOnly->Write(compiler::OP_RETURN, Value());
  auto faulting = bytecode::NewChunk();
  faulting->Write(compiler::OP_ACCEPT, Value());
  // Instruction 0 accepts and instruction 1 jumps to -1, which is no instruction. The fault has to
  // win over the accept that already ran.
  faulting->Write(compiler::OP_JUMP, Value::Integer(-1));
  const auto conn = NewConn("10.0.0.1", 1, "web");
  GlobalsMap globals;
  const std::vector<Listener> only{{"r", returnOnly, Prepare(returnOnly)}};
  const Outcome a = Dispatch(conn, globals, only);
  EXPECT_TRUE(a.accepted);
  EXPECT_FALSE(a.dropped);
  const std::vector<Listener> withFault{{"r", returnOnly, Prepare(returnOnly)},
                                        {"f", faulting, Prepare(faulting)}};
  // The first listener decides nothing, so the walk reaches the faulting one and the whole
  // dispatch becomes a drop.
  const Outcome b = Dispatch(conn, globals, withFault);
  EXPECT_FALSE(b.accepted);
  EXPECT_TRUE(b.dropped);
}

// Values an earlier listener leaves on its stack are gone for the next one,
// which here compares two empty-stack nils.
TEST(DispatchChunks, StackStartsEmptyForEachListener) {
  // The two bare strings are expressions whose values nothing uses, so both are still on the stack
  // when this listener ends.
  auto compiled = listenersOf({"'left' 'behind'"});
  ASSERT_EQ(compiled.size(), 1u);
  auto fresh = bytecode::NewChunk();
  // With an empty stack both operands are nil and equal, so the jump is not taken and OP_ACCEPT
  // runs. If 'left' and 'behind' were still there, they would compare unequal and the jump would
  // lead to a drop.
  fresh->Write(compiler::OP_EQ, Value());
  // The operand is an instruction index counted from 0: 0 compares, 1 is this jump, 2 accepts, 3
  // returns and 4 is the OP_DROP. Adding an instruction before the drop means changing the 4.
  fresh->Write(compiler::OP_JUMP_IF_FALSE, Value::Integer(4));
  fresh->Write(compiler::OP_ACCEPT, Value());
  fresh->Write(compiler::OP_RETURN, Value());
  fresh->Write(compiler::OP_DROP, Value());
  compiled.push_back(Listener{"fresh", fresh, Prepare(fresh)});
  GlobalsMap globals;
  const Outcome out = Dispatch(NewConn("10.0.0.1", 1, "web"), globals, compiled);
  EXPECT_TRUE(out.accepted);
  EXPECT_FALSE(out.dropped);
}

// Lists that a listener made and left in a cycle are reclaimed, also when
// the next listener runs in the same dispatch.
TEST(DispatchReclaim, CyclesOfEveryListener) {
  // The first listener makes a list that contains itself, the second makes two lists that contain
  // each other. Reference counts alone would never free either shape. Each cycle also holds the
  // sentinel and the connection, whose counts show whether the cycle is gone.
  const auto listeners = listenersOf({
      "l = new List() l append l l append sentinel l append conn",
      "m = new List() n = new List() m append n n append m n append sentinel n append conn accept",
  });
  auto sentinel = stdlib::NewList();
  const GlobalsMap globals{{"sentinel", Value::ListRef(sentinel)}};
  // Taken after the globals map has its own reference, so that the map's share is part of the
  // baseline and only references left by the listeners can raise the count.
  const auto baseline = sentinel->refCount();
  auto conn = NewConn("10.0.0.1", 1, "web");
  const auto connBaseline = conn->refCount();
  EXPECT_TRUE(Dispatch(conn, globals, listeners).accepted);
  EXPECT_EQ(sentinel->refCount(), baseline);
  EXPECT_EQ(conn->refCount(), connBaseline);
}

// A self-referencing List that a run hands to a global List lives as long as
// the globals; when a snapshot of listeners and globals is dropped (a reload
// replaced it), that cycle goes with it. Found by fuzzing the runtime.
TEST(DispatchReclaim, CycleHeldByGlobalsGoesWithThem) {
  auto conn = NewConn("10.0.0.1", 1, "web");
  const auto connBaseline = conn->refCount();
  {
    auto snapshot = std::make_shared<Policy>();
    // The list `l` holds itself and the connection, and the global `seen` then holds `l`. After
    // the run the cycle is still reachable through `seen`, so it must not be reclaimed yet.
    snapshot->listeners = listenersOf({"l = new List() l append l l append conn seen append l"});
    snapshot->globals.emplace("seen", Value::ListRef(stdlib::NewList()));
    EXPECT_TRUE(Dispatch(conn, snapshot->globals, snapshot->listeners).accepted);
    EXPECT_EQ(conn->refCount(), connBaseline + 1);  // held by the cycle, through the global
  }
  // The snapshot was the last owner of `seen`. Letting go of `seen` still leaves `l` with its
  // reference to itself, so the count returns to the baseline only if the teardown breaks that
  // cycle too.
  EXPECT_EQ(conn->refCount(), connBaseline);
}

// A run that would take a serving thread or the process's memory with it
// faults instead: the peer is dropped, and the budget is the connection's,
// shared by all its listeners.
TEST(DispatchBudget, HostileRunsFaultAndDrop) {
  struct Row {
    std::string name;
    std::vector<std::string> bodies;
    bool dropped;
  };
  // The dispatch below uses a 15-byte address, so the first doubling builds 30 bytes. Fifteen
  // doublings build 983010 bytes in all and the sixteenth goes over the budget of 1048576, long
  // before the forty are done.
  std::string doubling = "s = conn.ip ";
  for (int i = 0; i < 40; ++i) doubling += "s = s + s ";
  std::string split = "s = conn.ip ";
  for (int i = 0; i < 12; ++i) split += "s = s + s ";  // 9 bytes doubled: 36 KB per listener
  std::string appends = "l = new List() ";
  // Every append stores the same connection record. That costs instructions and list space but
  // builds no text, so the text budget is untouched and the row expects no drop.
  for (int i = 0; i < 2000; ++i) appends += "l append conn ";
  // Twelve doublings of the 15-byte address build 122850 bytes. One such listener fits the budget,
  // eight together reach 982800, and the ninth goes over, so the row with forty of them ends in a
  // drop.
  const Row rows[] = {
      {"DoublingText", {doubling + "accept"}, true},
      {"ModestTextIsFine", {split + "accept"}, false},
      // Each listener alone is within the budget; together they are not.
      {"TextAcrossListeners", std::vector<std::string>(40, split), true},
      {"ManyAppendsAreFine", {appends + "accept"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto listeners = listenersOf(row.bodies);
    ASSERT_EQ(listeners.size(), row.bodies.size());
    GlobalsMap globals;
    // The clock starts after compiling, so the limit below covers the dispatch and not the time
    // spent on the long generated scripts.
    const auto started = std::chrono::steady_clock::now();
    const Outcome out = Dispatch(NewConn("192.168.100.200", 1, "web"), globals, listeners);
    EXPECT_EQ(out.dropped, row.dropped);
    // A generous bound: it is there to catch a run that is not cut off, not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

// The fault texts of the budget, and a run that jumps backward for ever.
TEST(DispatchBudget, FaultTexts) {
  // Starting from 8 bytes, sixteen doublings build 1048560 bytes in all; the seventeenth would
  // build 1048576 more and faults.
  std::string doubling = "s = 'abcdefgh' ";
  for (int i = 0; i < 20; ++i) doubling += "s = s + s ";
  auto listeners = listenersOf({doubling});
  // The VM gets a plain pointer to the prepared chunk, so `listeners` has to outlive it. Running
  // the VM without Dispatch gives the fault itself, free of any decision about the connection.
  VM vm(listeners[0].Prepared.get());
  auto fault = vm.Run();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->Error(), "VM Panic: add: a run may build at most 1048576 bytes of text");

  auto loop = bytecode::NewChunk();
  // The single instruction jumps to itself, so the run uses neither text nor stack and only the
  // instruction limit can end it.
  loop->Write(compiler::OP_JUMP, Value::Integer(0));
  VM spin{std::shared_ptr<const bytecode::Chunk>(loop)};
  fault = spin.Run();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->Error(), "VM Panic: a run may execute at most 16777216 instructions again");

  auto deep = bytecode::NewChunk();
  deep->AddConstant(Value::Text("x"));
  deep->Write(compiler::OP_LOAD_CONST, Value::Integer(0));
  // Each round is two instructions and leaves one more value on the stack. The stack limit of
  // 1048576 values is reached after about 2 million instructions, well before the instruction
  // limit of 16777216, so it is the stack fault that appears.
  deep->Write(compiler::OP_JUMP, Value::Integer(0));
  VM pusher{std::shared_ptr<const bytecode::Chunk>(deep)};
  fault = pusher.Run();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->Error(), "VM Panic: more than 1048576 values on the stack");
}

TEST(DispatchRegistry, RegisteredListenersRunInOrder) {
  // The registry is shared by the whole process; listeners left in it by another test would run
  // first and change the result.
  ASSERT_TRUE(activeListeners.empty());
  const auto compiled = listenersOf({"log append 'first'", "drop"});
  ASSERT_EQ(compiled.size(), 2u);
  RegisterListener("first", compiled[0].Chunk);
  RegisterListener("second", compiled[1].Chunk);
  ASSERT_EQ(activeListeners.size(), 2u);
  EXPECT_EQ(activeListeners[0].Name, "first");
  EXPECT_EQ(activeListeners[1].Name, "second");
  // The same chunk object is expected, not an equal copy: the pointers are compared.
  EXPECT_EQ(activeListeners[0].Chunk, compiled[0].Chunk);
  auto log = stdlib::NewList();
  GlobalsMap globals{{"log", Value::ListRef(log)}};
  // Without a list of listeners, Dispatch walks the registry, in the order of registration. The
  // first listener logs and decides nothing, the second drops.
  const Outcome out = Dispatch(NewConn("10.0.0.1", 1, "web"), globals);
  activeListeners.clear();  // leave the process-wide registry as other tests expect it
  EXPECT_TRUE(out.dropped);
  EXPECT_FALSE(out.accepted);
  EXPECT_EQ(textsOf(*log), std::vector<std::string>{"first"});
}

TEST(DispatchAcrossConnections, GlobalListKeepsRecordsAlive) {
  const auto listeners = listenersOf({"seen append conn seen append conn.port"});
  auto seen = stdlib::NewList();
  GlobalsMap globals{{"seen", Value::ListRef(seen)}};
  auto first = NewConn("10.0.0.1", 1000, "web");
  // Kept only to compare addresses later; it does not keep the record alive.
  const Conn* firstRecord = first.get();
  EXPECT_TRUE(Dispatch(first, globals, listeners).accepted);
  // Gives up the test's own reference, so that from here on the global list's reference is what
  // keeps the first record alive.
  first = Ref<Conn>();  // the connection's own task is done with it
  EXPECT_TRUE(Dispatch(NewConn("10.0.0.2", 2000, "web"), globals, listeners).accepted);
  // Two values per connection in dispatch order: record, 1000, record, 2000.
  const auto items = seen->Snapshot();
  ASSERT_EQ(items.size(), 4u);
  ASSERT_TRUE(items[0].isConn());
  // The list must hold the very record that was dispatched, not a copy of it.
  EXPECT_EQ(items[0].conn(), firstRecord);
  // The value hands out a pointer to a base type. The cast down is valid because the address was
  // just matched with a record that NewConn made.
  const auto* record = static_cast<const Conn*>(items[0].conn());
  EXPECT_TRUE(*record->Member("ip") == Value::Text("10.0.0.1"));
  EXPECT_TRUE(items[1] == Value::Integer(1000));
  EXPECT_TRUE(items[3] == Value::Integer(2000));
}

// ---------------------------------------------------------------------------
// The connection record

struct ConnCase {
  const char* name;
  const char* ip;
  // As wide as a script integer, so the port goes into the record and into the expected value
  // without narrowing.
  std::int64_t port;
  const char* proto;
};

void PrintTo(const ConnCase& c, std::ostream* os) { *os << c.name; }

class ConnRecord : public ::testing::TestWithParam<ConnCase> {};

TEST_P(ConnRecord, HoldsArgumentsAndFixedFields) {
  const ConnCase& c = GetParam();
  const auto conn = NewConn(c.ip, c.port, c.proto);
  // The order matters: the loop below reads fields by index as well as by name, and both must
  // reach the same value. Only `protocol`, `ip` and `port` follow the arguments; the rest have the
  // same value on every record.
  const std::pair<const char*, Value> expected[] = {
      {"type", Value::Text("tcp")},
      {"protocol", Value::Text(c.proto)},
      {"ip", Value::Text(c.ip)},
      {"port", Value::Integer(c.port)},
      {"country", Value::Text("US")},
      {"hostname", Value::Text("localhost")},
      {"timestamp", Value::Integer(1672531200)},
      {"payload", Value::Text("")},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].first);
    const Value& field = conn->Member(i);  // in the record's order
    EXPECT_TRUE(field == expected[i].second) << field.ToString();
    const Value* member = conn->Member(expected[i].first);
    // Looking up a name gives a null pointer when there is no such field, so this has to hold
    // before the value is read.
    ASSERT_NE(member, nullptr);
    EXPECT_TRUE(*member == expected[i].second);
  }
  // Field names are case-sensitive, and an unknown or empty name finds nothing instead of falling
  // back to a default.
  EXPECT_EQ(conn->Member("IP"), nullptr);
  EXPECT_EQ(conn->Member("Port"), nullptr);
  EXPECT_EQ(conn->Member(""), nullptr);
}

// The arguments are expected back unchanged, whatever they hold: the quotes around a label stay,
// and an empty address or port 0 is not refused.
const ConnCase kConnCases[] = {
    {"Ipv4", "10.0.0.1", 8080, "web"},
    {"Ipv6", "2001:db8:85a3::8a2e:370:7334", 65535, "all"},
    {"QuotedLabel", "::1", 1, "'quoted'"},
    {"Empty", "", 0, ""},
    {"LongLabel", "127.0.0.1", 40000, "a type label that is longer than twenty-two bytes"},
};
INSTANTIATE_TEST_SUITE_P(Fields, ConnRecord, ::testing::ValuesIn(kConnCases), caseName<ConnCase>);

// ---------------------------------------------------------------------------
// The peer's address

struct PeerCase {
  const char* name;
  int family;
  const char* address;  // in the family's text form
  std::uint16_t port;
  std::uint32_t scope;  // IPv6 scope id, 0 for none
  // The form for the console: address and port joined by a colon, with an IPv6 address in brackets
  // so that its own colons cannot be confused with the one before the port.
  const char* remote;
  // The form scripts compare with: the bare address, with no port, brackets or zone.
  const char* ip;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PeerAddresses : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerAddresses, ShownAndSeen) {
  const PeerCase& c = GetParam();
  // Zeroed first, so that the fields the test does not set reach DescribePeer as 0. The storage
  // type is large and aligned enough for either family's structure.
  sockaddr_storage peer{};
  socklen_t len;
  if (c.family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    // Socket addresses carry the port in network byte order; DescribePeer has to turn it back,
    // which the check against the plain `c.port` proves.
    in.sin_port = htons(c.port);
    // inet_pton returns 1 only for well-formed text, so a typing mistake in the table stops here
    // and is not blamed on DescribePeer.
    ASSERT_EQ(inet_pton(AF_INET, c.address, &in.sin_addr), 1);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(c.port);
    in6.sin6_scope_id = c.scope;
    ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6.sin6_addr), 1);
    len = sizeof in6;
  }
  const PeerAddress out = DescribePeer(peer, len);
  EXPECT_EQ(out.remote, c.remote);
  EXPECT_EQ(out.ip, c.ip);
  EXPECT_EQ(out.port, c.port);
}

const PeerCase kPeerCases[] = {
    {"Ipv4", AF_INET, "127.0.0.1", 8080, 0, "127.0.0.1:8080", "127.0.0.1"},
    {"Ipv4PortZero", AF_INET, "10.1.2.3", 0, 0, "10.1.2.3:0", "10.1.2.3"},
    {"Ipv4HighPort", AF_INET, "192.0.2.255", 65535, 0, "192.0.2.255:65535", "192.0.2.255"},
    {"Ipv4AllZero", AF_INET, "0.0.0.0", 1, 0, "0.0.0.0:1", "0.0.0.0"},
    {"Ipv4AllOnes", AF_INET, "255.255.255.255", 65535, 0, "255.255.255.255:65535",
     "255.255.255.255"},
    {"Ipv4Mapped", AF_INET6, "::ffff:127.0.0.1", 40000, 0, "127.0.0.1:40000", "127.0.0.1"},
    {"Ipv4MappedOther", AF_INET6, "::ffff:10.1.2.3", 443, 0, "10.1.2.3:443", "10.1.2.3"},
    {"Ipv4MappedEdges", AF_INET6, "::ffff:255.0.99.100", 80, 0, "255.0.99.100:80", "255.0.99.100"},
    {"Ipv6Loopback", AF_INET6, "::1", 9000, 0, "[::1]:9000", "::1"},
    {"Ipv6Compressed", AF_INET6, "2001:0db8:0000:0000:0000:0000:0000:0001", 1, 0, "[2001:db8::1]:1",
     "2001:db8::1"},
    {"Ipv6Full", AF_INET6, "2001:db8:1:2:3:4:5:6", 65535, 0, "[2001:db8:1:2:3:4:5:6]:65535",
     "2001:db8:1:2:3:4:5:6"},
    {"Ipv6Unspecified", AF_INET6, "::", 7, 0, "[::]:7", "::"},
};
INSTANTIATE_TEST_SUITE_P(Families, PeerAddresses, ::testing::ValuesIn(kPeerCases),
                         caseName<PeerCase>);

TEST(PeerAddressScoped, ZoneInConsoleFormOnly) {
  const unsigned index = if_nametoindex("lo");
  // An index of 0 means that there is no such interface, and a scope id of 0 means no zone, so
  // going on would test nothing.
  if (index == 0) GTEST_SKIP() << "no loopback interface named lo";
  sockaddr_storage peer{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(80);
  in6.sin6_scope_id = index;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr), 1);
  const PeerAddress out = DescribePeer(peer, sizeof in6);
  // The scope id is shown as the interface's name, inside the brackets. The script's form leaves
  // it out, so a rule need not know by which interface the peer came.
  EXPECT_EQ(out.remote, "[fe80::1%lo]:80");
  EXPECT_EQ(out.ip, "fe80::1");
  EXPECT_EQ(out.port, 80);
}

// ---------------------------------------------------------------------------
// Many connections at once through listeners that change one global List

TEST(DispatchConcurrently, SharedListSeesEveryChange) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // The first listener appends the port and the address, the second takes the address out again,
  // and the third decides by port. The append and the removal happen in separate runs, so other
  // threads can change the list in between.
  const auto listeners = listenersOf({
      "seen append conn.port seen append conn.ip",
      "seen remove conn.ip",
      "if conn.port >= 4000 then drop else accept end",
  });
  ASSERT_EQ(listeners.size(), 3u);
  auto seen = stdlib::NewList();
  const GlobalsMap globals{{"seen", Value::ListRef(seen)}};
  // Sized before the threads start, so the outer vector never reallocates. Each thread appends to
  // its own inner vector, which needs no lock.
  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by copy because the loop changes it while the threads run; the shared
    // objects are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives every connection a port of its own, from 0 to 7999: thread 2, for example, covers
        // 4000 to 5999. Ports below 4000 are accepted, so threads 0 and 1 see only accepts and
        // threads 2 and 3 only drops.
        const std::int64_t port = t * kPerThread + i;
        outcomes[t].push_back(
            Dispatch(NewConn("10.0.0." + std::to_string(t), port, "web"), globals, listeners));
      }
    });
  }
  // Joining comes before any reading: it makes the threads' writes to `outcomes` visible here and
  // guarantees that the list no longer changes.
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(outcomes[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      const bool expectAccept = t * kPerThread + i < 4000;
      ASSERT_EQ(outcomes[t][i].accepted, expectAccept) << "thread " << t << " connection " << i;
      ASSERT_EQ(outcomes[t][i].dropped, !expectAccept) << "thread " << t << " connection " << i;
    }
  }
  // Every port once; every address appended and removed again.
  std::map<std::int64_t, int> ports;
  std::size_t others = 0;
  for (const Value& v : seen->Snapshot()) {
    // Ports are the integers in the list; whatever else is left would be an address whose removal
    // was lost.
    if (v.isInteger()) {
      ++ports[v.integer()];
    } else {
      ++others;
    }
  }
  EXPECT_EQ(others, 0u);
  // The two checks work together: 8000 different ports show that no append was lost, and a count
  // of 1 for each shows that none was made twice.
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& [port, count] : ports) ASSERT_EQ(count, 1) << "port " << port;
}

}  // namespace
}  // namespace qel::runtime
