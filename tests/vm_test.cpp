// The virtual machine: hand-built chunks run opcode by opcode (stack, flags,
// faults), comparisons and "add" on every pair of kinds, listener bodies
// compiled from script text, and the reclaiming of Lists that only refer to
// each other once a run is over.
#include "runtime/vm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytecode/builtins.hpp"
#include "bytecode/chunk.hpp"
#include "compiler/compiler.hpp"
#include "lexer/lexer.hpp"
#include "parser/parser.hpp"
#include "runtime/conn.hpp"
#include "stdlib/collections.hpp"
#include "stdlib/value.hpp"

namespace qel::runtime {
namespace {

using namespace qel::compiler;  // OP_LOAD_CONST ... OP_HALT
using bytecode::Chunk;
using stdlib::Kind;
using stdlib::List;
using stdlib::Ref;

// The two ends of the 64-bit range feed the edge cases further down: sums that overflow at either
// end, comparisons of the extremes, a jump target far past the code, and an opcode number that
// matches no instruction.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Short builders keep the case tables readable. The builder fixes the kind, and kind matters
// throughout: T("1") and I(1) are unequal to OP_EQ, though OP_GT and its siblings compare them by
// number.
Value T(std::string_view s) { return Value::Text(s); }
Value I(std::int64_t i) { return Value::Integer(i); }
Value B(bool b) { return Value::Boolean(b); }
// A default-constructed Value is nil. It serves both as a nil on the stack and as the operand of
// instructions that take none, such as OP_EQ or OP_RETURN.
const Value N;

// The connection record that runs see as "conn", and a second one with the
// same port. Both live until the process ends (the tables below refer to
// them), so no static destructor drops their last reference.
const Ref<Conn>* const kConnHolder = new Ref<Conn>(NewConn("10.0.0.1", 8080, "web"));
// The two records share port 8080 but differ in address and label. So comparing their ports gives
// true while comparing the records themselves gives false, which shows that records compare by
// identity and not by content.
const Ref<Conn>* const kOtherConnHolder = new Ref<Conn>(NewConn("10.9.9.9", 8080, "other"));
const Conn* const kConn = kConnHolder->get();
const Conn* const kOtherConn = kOtherConnHolder->get();
// The tables below call these two functions while static objects are being initialised, and that
// runs from top to bottom within a file. The record pointers must therefore stay defined above
// every table that uses them, or a table would capture a null pointer.
Value ConnV() { return Value::ConnRef(kConn); }
Value OtherConnV() { return Value::ConnRef(kOtherConn); }

// The opcode is a plain 64-bit integer, not a narrower or enumerated type, so that a case can also
// hold numbers that are no instruction at all, such as -1 or kMin.
struct Ins {
  std::int64_t op;
  Value operand;
};

// Code is written in the order given, so an instruction's position in the list is the index that
// jump operands refer to. With constants {a, b}, loading index 1 and then 0 leaves "b" under "a".
// The result is shared as const, so every VM given it reads the same chunk.
std::shared_ptr<const Chunk> chunkOf(const std::vector<Value>& constants,
                                     const std::vector<Ins>& code) {
  auto chunk = bytecode::NewChunk();
  for (const Value& c : constants) chunk->AddConstant(c);
  for (const Ins& ins : code) chunk->Write(ins.op, ins.operand);
  return chunk;
}

// One value as "kind:contents", so stacks compare and print readably.
std::string describe(const Value& v) {
  // The kind prefix keeps values apart whose contents look alike: text "8080" and integer 8080
  // become "text:8080" and "int:8080". A List or Set is described by its kind alone. Descending
  // into the items would never end for a List that holds itself, and several tests here build one.
  switch (v.kind()) {
    case Kind::Nil:
      return "nil";
    case Kind::Text:
      return "text:" + std::string(v.text());
    case Kind::Integer:
      return "int:" + std::to_string(v.integer());
    case Kind::Boolean:
      return v.boolean() ? "bool:true" : "bool:false";
    case Kind::Conn:
      // Any record other than kConn gives "conn:other", including the sentinel that the reclaiming
      // tests store in their Lists.
      return v.conn() == kConn ? "conn" : "conn:other";
    case Kind::List:
      return "list";
    case Kind::Set:
      return "set";
  }
  // Reached only when kind() returns a value outside the enumerators above. The switch has no
  // default, so compilers that check enum switches can report a newly added kind that has no
  // description yet.
  return "?";
}

// Descriptions come out bottom first, the order of vm.Stack, so the last string is the value that
// the next pop would return.
std::vector<std::string> stackOf(const VM& vm) {
  std::vector<std::string> out;
  for (const Value& v : vm.Stack) out.push_back(describe(v));
  return out;
}

// Works on a snapshot of the List and keeps its order and its duplicates, so expectations can
// check positions as well as contents.
std::vector<std::string> itemsOf(const List& list) {
  std::vector<std::string> out;
  for (const Value& v : list.Snapshot()) out.push_back(describe(v));
  return out;
}

// ASSERT_TRUE returns from this helper alone and not from the test that called it. A caller that
// goes on to read the error must test it again first, as the opcode test does before it keeps the
// message.
void expectPanic(const std::optional<VMError>& err) {
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Message.starts_with("VM Panic: ")) << err->Message;
  // The bare prefix would satisfy the check above, so the message must also be longer than the
  // prefix. Exact wording is pinned separately by the FaultTexts cases.
  EXPECT_GT(err->Message.size(), std::string_view("VM Panic: ").size()) << "no description";
}

// GoogleTest uses the returned string as the last part of the test's name, for example
// LoadStore/Opcodes.LeaveStackFlagsAndError/StoreThenLoad. Names in the tables must hold only
// letters, digits and underscores and be unique within one table, or registration fails.
template <class C>
std::string caseName(const ::testing::TestParamInfo<C>& info) {
  return info.param.name;
}

// ---------------------------------------------------------------------------
// Opcodes, one hand-built chunk each

struct OpCase {
  const char* name;
  std::vector<Ins> code;
  std::vector<std::string> stack;  // after the run, bottom first
  // When set, the run must end in an error. The stack and both flags are still compared, so a
  // faulting case also states how much was popped and which flags were set before the fault.
  bool fault = false;
  bool accept = false;
  bool drop = false;
  // Designated initialisers must follow declaration order, so the tables name the members in this
  // order. Members with a default can be left out of a case; a new member placed in the middle
  // must be given at that same place wherever it is used.
  std::vector<Value> constants = {};
  std::vector<Value> before = {};  // pushed before the run, bottom first
  std::vector<std::pair<std::string, Value>> globals = {};
  bool withConn = false;  // the local "conn" holds kConn
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// One test body serves the five tables LoadStore, Members, Logic, Control and Builtins. A new
// opcode case needs just a table entry and no new test.
class Opcodes : public ::testing::TestWithParam<OpCase> {};

// Each case runs prepared as serving prepares it, then one instruction at a
// time without fusion: both end alike, faults with the same text.
TEST_P(Opcodes, LeaveStackFlagsAndError) {
  const OpCase& c = GetParam();
  const auto chunk = chunkOf(c.constants, c.code);
  // Indexed by the bool itself: element 1 holds the fused run's message and element 0 the plain
  // run's.
  std::string faults[2];
  for (const bool fuse : {true, false}) {
    SCOPED_TRACE(fuse ? "fused" : "plain");
    // The VM receives a plain pointer to the prepared code. It is declared before the VM in the
    // same scope and therefore destroyed after it, so the pointer stays valid for the VM's whole
    // life.
    const auto prepared = Prepare(chunk, {.fuse = fuse});
    // Each pass gets its own globals and its own VM, so nothing the fused run did can show up in
    // the plain one.
    GlobalsMap globals(c.globals.begin(), c.globals.end());
    VM vm(prepared.get());
    vm.UseGlobals(&globals);
    if (c.withConn) vm.SetLocal("conn", ConnV());
    // The last value pushed is on top when the run starts. For a two-operand instruction the last
    // entry is thus b, popped first, and the one before it is a.
    for (const Value& v : c.before) vm.push(v);
    const auto err = vm.Run();
    if (c.fault) {
      expectPanic(err);
      // expectPanic has already reported a missing error, but control comes back here all the
      // same, so the optional is tested before it is read.
      if (err) faults[fuse] = err->Message;
    } else {
      // The streamed part is evaluated only when the expectation fails, which is exactly when the
      // optional holds an error. Reading err->Message here therefore never touches an empty
      // optional.
      EXPECT_FALSE(err.has_value()) << err->Message;
    }
    EXPECT_EQ(stackOf(vm), c.stack);
    EXPECT_EQ(vm.AcceptFlag, c.accept);
    EXPECT_EQ(vm.DropFlag, c.drop);
  }
  // Both strings are empty when no fault is expected, so this comparison says something only for
  // faulting cases: fusing must not change which instruction is blamed or how the message reads.
  EXPECT_EQ(faults[true], faults[false]);
}

// Operands are checked when an instruction runs, not when the chunk is loaded. In
// FaultComesAfterEarlierSteps the drop flag is set and "a" goes through variable x back onto the
// stack. Then constant 7 of a one-entry table faults, so OP_ACCEPT never runs. Variables resolve
// to a local first, then a global, then nil, and a store to a global's name creates a local that
// hides it.
const OpCase kLoadStoreCases[] = {
    {.name = "EmptyChunkEndsNormally", .code = {}, .stack = {}},
    {.name = "LoadConstPushesByIndex",
     .code = {{OP_LOAD_CONST, I(1)}, {OP_LOAD_CONST, I(0)}},
     .stack = {"text:b", "text:a"},
     .constants = {T("a"), T("b")}},
    {.name = "LoadConstTextOperandFaults",
     .code = {{OP_LOAD_CONST, T("0")}},
     .stack = {},
     .fault = true,
     .constants = {T("a")}},
    {.name = "LoadConstNilOperandFaults",
     .code = {{OP_LOAD_CONST, N}},
     .stack = {},
     .fault = true,
     .constants = {T("a")}},
    {.name = "LoadConstIndexAtCountFaults",
     .code = {{OP_LOAD_CONST, I(1)}},
     .stack = {},
     .fault = true,
     .constants = {T("a")}},
    {.name = "LoadConstNegativeIndexFaults",
     .code = {{OP_LOAD_CONST, I(-1)}},
     .stack = {},
     .fault = true,
     .constants = {T("a")}},
    {.name = "LoadConstWithoutConstantsFaults",
     .code = {{OP_LOAD_CONST, I(0)}},
     .stack = {},
     .fault = true},
    {.name = "FaultComesAfterEarlierSteps",
     .code = {{OP_DROP, N},
              {OP_LOAD_CONST, I(0)},
              {OP_STORE_VAR, T("x")},
              {OP_LOAD_VAR, T("x")},
              {OP_LOAD_CONST, I(7)},
              {OP_ACCEPT, N}},
     .stack = {"text:a"},
     .fault = true,
     .drop = true,
     .constants = {T("a")}},
    {.name = "BadInstructionAfterReturnNeverRuns",
     .code = {{OP_ACCEPT, N},
              {OP_RETURN, N},
              {OP_LOAD_CONST, I(9)},
              {OP_LOAD_VAR, I(1)},
              {OP_CALL_BUILTIN, N},
              {OP_JUMP, I(-1)}},
     .stack = {},
     .accept = true},
    {.name = "BadInstructionJumpedOverNeverRuns",
     .code = {{OP_JUMP, I(3)}, {OP_LOAD_CONST, I(9)}, {OP_STORE_VAR, I(0)}, {OP_DROP, N}},
     .stack = {},
     .drop = true},
    {.name = "LoadVarMissingPushesNil", .code = {{OP_LOAD_VAR, T("nowhere")}}, .stack = {"nil"}},
    {.name = "LoadVarReadsGlobal",
     .code = {{OP_LOAD_VAR, T("g")}},
     .stack = {"text:global"},
     .globals = {{"g", T("global")}}},
    {.name = "LoadVarNamesAreCaseSensitive",
     .code = {{OP_LOAD_VAR, T("G")}},
     .stack = {"nil"},
     .globals = {{"g", T("global")}}},
    {.name = "LoadVarIntegerOperandFaults",
     .code = {{OP_LOAD_VAR, I(0)}},
     .stack = {},
     .fault = true},
    {.name = "StoreThenLoad",
     .code = {{OP_LOAD_CONST, I(0)},
              {OP_STORE_VAR, T("x")},
              {OP_LOAD_VAR, T("x")},
              {OP_LOAD_VAR, T("x")}},
     .stack = {"text:a", "text:a"},
     .constants = {T("a")}},
    {.name = "StoreReplacesLocal",
     .code = {{OP_LOAD_CONST, I(0)},
              {OP_STORE_VAR, T("x")},
              {OP_LOAD_CONST, I(1)},
              {OP_STORE_VAR, T("x")},
              {OP_LOAD_VAR, T("x")}},
     .stack = {"text:b"},
     .constants = {T("a"), T("b")}},
    {.name = "LocalHidesGlobal",
     .code = {{OP_LOAD_VAR, T("g")},
              {OP_LOAD_CONST, I(0)},
              {OP_STORE_VAR, T("g")},
              {OP_LOAD_VAR, T("g")}},
     .stack = {"text:global", "text:local"},
     .constants = {T("local")},
     .globals = {{"g", T("global")}}},
    {.name = "StoreOnEmptyStackStoresNilOverGlobal",
     .code = {{OP_STORE_VAR, T("g")}, {OP_LOAD_VAR, T("g")}},
     .stack = {"nil"},
     .globals = {{"g", T("global")}}},
    {.name = "StoreTakesTopValue",
     .code = {{OP_STORE_VAR, T("x")}, {OP_LOAD_VAR, T("x")}},
     .stack = {"text:bottom", "text:top"},
     .before = {T("bottom"), T("top")}},
    {.name = "StoreIntegerOperandFaultsWithoutPopping",
     .code = {{OP_STORE_VAR, I(3)}},
     .stack = {"text:kept"},
     .fault = true,
     .before = {T("kept")}},
    {.name = "ManyLocals",
     .code = {{OP_LOAD_CONST, I(0)},   {OP_STORE_VAR, T("v0")}, {OP_LOAD_CONST, I(1)},
              {OP_STORE_VAR, T("v1")}, {OP_LOAD_CONST, I(2)},   {OP_STORE_VAR, T("v2")},
              {OP_LOAD_CONST, I(3)},   {OP_STORE_VAR, T("v3")}, {OP_LOAD_CONST, I(4)},
              {OP_STORE_VAR, T("v4")}, {OP_LOAD_CONST, I(5)},   {OP_STORE_VAR, T("v5")},
              {OP_LOAD_CONST, I(6)},   {OP_STORE_VAR, T("v6")}, {OP_LOAD_CONST, I(7)},
              {OP_STORE_VAR, T("v7")}, {OP_LOAD_CONST, I(8)},   {OP_STORE_VAR, T("v8")},
              {OP_LOAD_CONST, I(9)},   {OP_STORE_VAR, T("v9")}, {OP_LOAD_VAR, T("v9")},
              {OP_LOAD_VAR, T("v0")},  {OP_LOAD_VAR, T("v8")},  {OP_LOAD_VAR, T("g")},
              {OP_LOAD_VAR, T("v10")}},
     .stack = {"text:9", "text:0", "text:8", "text:global", "nil"},
     .constants = {T("0"), T("1"), T("2"), T("3"), T("4"), T("5"), T("6"), T("7"), T("8"), T("9")},
     .globals = {{"g", T("global")}}},
    {.name = "DeepStack",
     .code = std::vector<Ins>(40, Ins{OP_LOAD_CONST, I(0)}),
     .stack = std::vector<std::string>(40, "text:a long text that is not stored inline"),
     .constants = {T("a long text that is not stored inline")}},
};
// The table is read while tests are being registered, during static initialisation. It must stand
// above this line in the same file so that its values are already built.
INSTANTIATE_TEST_SUITE_P(LoadStore, Opcodes, ::testing::ValuesIn(kLoadStoreCases),
                         caseName<OpCase>);

// The longer cases cover sequences that may be fused into one operation. In
// JumpIntoMiddleOfMemberTest the run enters at index 3, so OP_EQ pops the constant and then nil
// from an empty stack, gives false, and the jump lands on OP_DROP. In LoopBackIntoMemberTest the
// first round accepts and replaces "conn" with a text; in the second round the member is nil, the
// test fails and index 9 sets the drop flag too.
const OpCase kMemberCases[] = {
    {.name = "PortIsInteger",
     .code = {{OP_LOAD_VAR, T("conn")}, {OP_GET_MEMBER, T("port")}},
     .stack = {"int:8080"},
     .withConn = true},
    {.name = "IpIsText",
     .code = {{OP_LOAD_VAR, T("conn")}, {OP_GET_MEMBER, T("ip")}},
     .stack = {"text:10.0.0.1"},
     .withConn = true},
    {.name = "NameInOtherCaseIsNil",
     .code = {{OP_LOAD_VAR, T("conn")}, {OP_GET_MEMBER, T("IP")}},
     .stack = {"nil"},
     .withConn = true},
    {.name = "UnknownNameIsNil",
     .code = {{OP_LOAD_VAR, T("conn")}, {OP_GET_MEMBER, T("address")}},
     .stack = {"nil"},
     .withConn = true},
    {.name = "ConnFromGlobals",
     .code = {{OP_LOAD_VAR, T("other")}, {OP_GET_MEMBER, T("ip")}},
     .stack = {"text:10.9.9.9"},
     .globals = {{"other", OtherConnV()}}},
    {.name = "OnTextIsNil",
     .code = {{OP_GET_MEMBER, T("ip")}},
     .stack = {"nil"},
     .before = {T("10.0.0.1")}},
    {.name = "OnIntegerIsNil",
     .code = {{OP_GET_MEMBER, T("port")}},
     .stack = {"nil"},
     .before = {I(8080)}},
    {.name = "OnListIsNil",
     .code = {{OP_CALL_BUILTIN, T("new_List")}, {OP_GET_MEMBER, T("ip")}},
     .stack = {"nil"}},
    {.name = "OnMissingVariableIsNil",
     .code = {{OP_LOAD_VAR, T("nowhere")}, {OP_GET_MEMBER, T("ip")}},
     .stack = {"nil"}},
    {.name = "OnEmptyStackIsNil", .code = {{OP_GET_MEMBER, T("ip")}}, .stack = {"nil"}},
    {.name = "IntegerOperandFaultsAfterPopping",
     .code = {{OP_GET_MEMBER, I(2)}},
     .stack = {"text:below"},
     .fault = true,
     .before = {T("below"), ConnV()}},
    {.name = "PortEqualsSamePortOfOtherRecord",
     .code = {{OP_LOAD_VAR, T("conn")},
              {OP_GET_MEMBER, T("port")},
              {OP_LOAD_VAR, T("other")},
              {OP_GET_MEMBER, T("port")},
              {OP_EQ, N}},
     .stack = {"bool:true"},
     .globals = {{"other", OtherConnV()}},
     .withConn = true},
    {.name = "PortUnequalToItsText",
     .code =
         {{OP_LOAD_VAR, T("conn")}, {OP_GET_MEMBER, T("port")}, {OP_LOAD_CONST, I(0)}, {OP_EQ, N}},
     .stack = {"bool:false"},
     .constants = {T("8080")},
     .withConn = true},
    {.name = "RecordsCompareByIdentity",
     .code = {{OP_LOAD_VAR, T("conn")},
              {OP_LOAD_VAR, T("conn")},
              {OP_EQ, N},
              {OP_LOAD_VAR, T("conn")},
              {OP_LOAD_VAR, T("other")},
              {OP_EQ, N}},
     .stack = {"bool:true", "bool:false"},
     .globals = {{"other", OtherConnV()}},
     .withConn = true},
    // Member reads followed by a comparison and a conditional jump, taken and
    // not taken, and entered in the middle by a jump.
    {.name = "MemberTestJumpTaken",
     .code = {{OP_LOAD_VAR, T("conn")},
              {OP_GET_MEMBER, T("ip")},
              {OP_LOAD_CONST, I(0)},
              {OP_EQ, N},
              {OP_JUMP_IF_FALSE, I(7)},
              {OP_ACCEPT, N},
              {OP_RETURN, N},
              {OP_DROP, N}},
     .stack = {},
     .drop = true,
     .constants = {T("10.0.0.2")},
     .withConn = true},
    {.name = "MemberTestJumpNotTaken",
     .code = {{OP_LOAD_VAR, T("conn")},
              {OP_GET_MEMBER, T("ip")},
              {OP_LOAD_CONST, I(0)},
              {OP_EQ, N},
              {OP_JUMP_IF_FALSE, I(7)},
              {OP_ACCEPT, N},
              {OP_RETURN, N},
              {OP_DROP, N}},
     .stack = {},
     .accept = true,
     .constants = {T("10.0.0.1")},
     .withConn = true},
    {.name = "MemberTestNotEqualJump",
     .code = {{OP_LOAD_VAR, T("conn")},
              {OP_GET_MEMBER, T("port")},
              {OP_LOAD_CONST, I(0)},
              {OP_NEQ, N},
              {OP_JUMP_IF_FALSE, I(7)},
              {OP_ACCEPT, N},
              {OP_RETURN, N},
              {OP_DROP, N}},
     .stack = {},
     .accept = true,
     .constants = {T("8080")},
     .withConn = true},
    {.name = "MemberTestJumpOntoReturn",
     .code = {{OP_LOAD_VAR, T("conn")},
              {OP_GET_MEMBER, T("ip")},
              {OP_LOAD_CONST, I(0)},
              {OP_EQ, N},
              {OP_JUMP_IF_FALSE, I(6)},
              {OP_ACCEPT, N},
              {OP_HALT, N},
              {OP_DROP, N}},
     .stack = {},
     .constants = {T("10.0.0.2")},
     .withConn = true},
    {.name = "JumpIntoMiddleOfMemberTest",
     .code = {{OP_JUMP, I(3)},
              {OP_LOAD_VAR, T("conn")},
              {OP_GET_MEMBER, T("ip")},
              {OP_LOAD_CONST, I(0)},
              {OP_EQ, N},
              {OP_JUMP_IF_FALSE, I(8)},
              {OP_ACCEPT, N},
              {OP_RETURN, N},
              {OP_DROP, N}},
     .stack = {},
     .drop = true,
     .constants = {T("10.0.0.1")},
     .withConn = true},
    {.name = "JumpOntoMemberRead",
     .code = {{OP_JUMP, I(2)}, {OP_LOAD_VAR, T("nowhere")}, {OP_GET_MEMBER, T("ip")}},
     .stack = {"text:10.0.0.1"},
     .before = {ConnV()}},
    {.name = "LoopBackIntoMemberTest",
     .code = {{OP_LOAD_VAR, T("conn")},
              {OP_GET_MEMBER, T("ip")},
              {OP_LOAD_CONST, I(0)},
              {OP_EQ, N},
              {OP_JUMP_IF_FALSE, I(9)},
              {OP_LOAD_CONST, I(1)},
              {OP_STORE_VAR, T("conn")},
              {OP_ACCEPT, N},
              {OP_JUMP, I(0)},
              {OP_DROP, N}},
     .stack = {},
     .accept = true,
     .drop = true,
     .constants = {T("10.0.0.1"), T("no longer a record")},
     .withConn = true},
};
INSTANTIATE_TEST_SUITE_P(Members, Opcodes, ::testing::ValuesIn(kMemberCases), caseName<OpCase>);

// OP_EQ and OP_NEQ take any kinds and do not fault; on an empty stack both pops give nil, so they
// count as equal. OP_AND and OP_OR check the top value before they pop the second. With true under
// the text "true" the fault leaves the true in place, while a text under a boolean is found after
// both are gone.
const OpCase kLogicCases[] = {
    {.name = "EqOnEmptyStackIsTrue", .code = {{OP_EQ, N}}, .stack = {"bool:true"}},
    {.name = "NeqOnEmptyStackIsFalse", .code = {{OP_NEQ, N}}, .stack = {"bool:false"}},
    {.name = "EqTexts", .code = {{OP_EQ, N}}, .stack = {"bool:true"}, .before = {T("a"), T("a")}},
    {.name = "EqNilAndEmptyText",
     .code = {{OP_EQ, N}},
     .stack = {"bool:false"},
     .before = {N, T("")}},
    {.name = "EqTrueAndItsText",
     .code = {{OP_EQ, N}},
     .stack = {"bool:false"},
     .before = {B(true), T("true")}},
    {.name = "NeqKeepsWhatIsBelow",
     .code = {{OP_NEQ, N}},
     .stack = {"text:below", "bool:true"},
     .before = {T("below"), I(1), T("1")}},
    {.name = "AndBothTrue",
     .code = {{OP_AND, N}},
     .stack = {"bool:true"},
     .before = {B(true), B(true)}},
    {.name = "AndOneFalse",
     .code = {{OP_AND, N}},
     .stack = {"bool:false"},
     .before = {B(true), B(false)}},
    {.name = "OrOneTrue",
     .code = {{OP_OR, N}},
     .stack = {"bool:true"},
     .before = {B(false), B(true)}},
    {.name = "OrBothFalse",
     .code = {{OP_OR, N}},
     .stack = {"bool:false"},
     .before = {B(false), B(false)}},
    {.name = "AndTextUnderBooleanFaultsWithBothPopped",
     .code = {{OP_AND, N}},
     .stack = {"text:below"},
     .fault = true,
     .before = {T("below"), T("true"), B(true)}},
    {.name = "AndTextOnTopFaultsAfterOnePop",
     .code = {{OP_AND, N}},
     .stack = {"bool:true"},
     .fault = true,
     .before = {B(true), T("true")}},
    {.name = "AndOnEmptyStackFaults", .code = {{OP_AND, N}}, .stack = {}, .fault = true},
    {.name = "OrNilOnTopFaultsAfterOnePop",
     .code = {{OP_OR, N}},
     .stack = {"bool:true"},
     .fault = true,
     .before = {B(true), N}},
    {.name = "OrIntegerUnderBooleanFaults",
     .code = {{OP_OR, N}},
     .stack = {},
     .fault = true,
     .before = {I(1), B(false)}},
    {.name = "NotTrue", .code = {{OP_NOT, N}}, .stack = {"bool:false"}, .before = {B(true)}},
    {.name = "NotFalse",
     .code = {{OP_NOT, N}},
     .stack = {"text:below", "bool:true"},
     .before = {T("below"), B(false)}},
    {.name = "NotTwice",
     .code = {{OP_NOT, N}, {OP_NOT, N}},
     .stack = {"bool:true"},
     .before = {B(true)}},
    {.name = "NotTextFaultsAfterPopping",
     .code = {{OP_NOT, N}},
     .stack = {"text:below"},
     .fault = true,
     .before = {T("below"), T("false")}},
    {.name = "NotOnEmptyStackFaults", .code = {{OP_NOT, N}}, .stack = {}, .fault = true},
};
INSTANTIATE_TEST_SUITE_P(Logic, Opcodes, ::testing::ValuesIn(kLogicCases), caseName<OpCase>);

// Jump operands are absolute instruction indices. A target at or past the end finishes the run
// normally, and a negative one faults. JumpBackward goes 0, 3 (drop), 4, 1 (accept), 2 (return),
// so both flags end up set. OP_JUMP_IF_FALSE looks at its operand only when it jumps: with true on
// the stack even a text operand or -1 passes without a fault.
const OpCase kControlCases[] = {
    {.name = "AcceptDropReturnSetsBoth",
     .code = {{OP_ACCEPT, N}, {OP_DROP, N}, {OP_RETURN, N}},
     .stack = {},
     .accept = true,
     .drop = true},
    {.name = "ReturnEndsTheRun",
     .code = {{OP_ACCEPT, N}, {OP_RETURN, N}, {OP_DROP, N}},
     .stack = {},
     .accept = true},
    {.name = "HaltEndsTheRun",
     .code =
         {{OP_LOAD_CONST, I(0)}, {OP_ACCEPT, N}, {OP_HALT, N}, {OP_DROP, N}, {OP_LOAD_CONST, I(0)}},
     .stack = {"text:a"},
     .accept = true,
     .constants = {T("a")}},
    {.name = "ReturnLeavesStack",
     .code = {{OP_LOAD_CONST, I(0)}, {OP_RETURN, N}},
     .stack = {"text:a"},
     .constants = {T("a")}},
    {.name = "JumpForward",
     .code = {{OP_JUMP, I(2)}, {OP_ACCEPT, N}, {OP_DROP, N}},
     .stack = {},
     .drop = true},
    {.name = "JumpBackward",
     .code = {{OP_JUMP, I(3)}, {OP_ACCEPT, N}, {OP_RETURN, N}, {OP_DROP, N}, {OP_JUMP, I(1)}},
     .stack = {},
     .accept = true,
     .drop = true},
    {.name = "JumpToEndEndsNormally", .code = {{OP_JUMP, I(2)}, {OP_ACCEPT, N}}, .stack = {}},
    {.name = "JumpsOntoReturnOrHaltEndTheRun",
     .code = {{OP_JUMP_IF_FALSE, I(4)},
              {OP_ACCEPT, N},
              {OP_RETURN, N},
              {OP_DROP, N},
              {OP_JUMP, I(2)},
              {OP_DROP, N}},
     .stack = {},
     .before = {B(false)}},
    {.name = "JumpBeyondEndEndsNormally",
     .code = {{OP_JUMP, I(1000)}, {OP_ACCEPT, N}},
     .stack = {}},
    {.name = "JumpToMinusOneFaults",
     .code = {{OP_DROP, N}, {OP_JUMP, I(-1)}, {OP_ACCEPT, N}},
     .stack = {},
     .fault = true,
     .drop = true},
    {.name = "JumpTextOperandFaults",
     .code = {{OP_JUMP, T("2")}, {OP_ACCEPT, N}},
     .stack = {},
     .fault = true},
    {.name = "JumpNilOperandFaults", .code = {{OP_JUMP, N}}, .stack = {}, .fault = true},
    {.name = "JumpIfFalseTaken",
     .code = {{OP_JUMP_IF_FALSE, I(2)}, {OP_ACCEPT, N}, {OP_DROP, N}},
     .stack = {},
     .drop = true,
     .before = {B(false)}},
    {.name = "JumpIfFalseNotTaken",
     .code = {{OP_JUMP_IF_FALSE, I(3)}, {OP_ACCEPT, N}, {OP_RETURN, N}, {OP_DROP, N}},
     .stack = {},
     .accept = true,
     .before = {B(true)}},
    {.name = "JumpIfFalseTrueIgnoresBadOperand",
     .code = {{OP_JUMP_IF_FALSE, T("nowhere")}, {OP_JUMP_IF_FALSE, I(-1)}, {OP_ACCEPT, N}},
     .stack = {},
     .accept = true,
     .before = {B(true), B(true)}},
    {.name = "JumpIfFalseFalseTextOperandFaults",
     .code = {{OP_JUMP_IF_FALSE, T("2")}, {OP_ACCEPT, N}},
     .stack = {},
     .fault = true,
     .before = {B(false)}},
    {.name = "JumpIfFalseFalseToMinusOneFaults",
     .code = {{OP_JUMP_IF_FALSE, I(-1)}, {OP_ACCEPT, N}},
     .stack = {},
     .fault = true,
     .before = {B(false)}},
    {.name = "JumpIfFalseToEndEndsNormally",
     .code = {{OP_JUMP_IF_FALSE, I(2)}, {OP_ACCEPT, N}},
     .stack = {"text:below"},
     .before = {T("below"), B(false)}},
    {.name = "JumpIfFalseBeyondEndEndsNormally",
     .code = {{OP_JUMP_IF_FALSE, I(kMax)}, {OP_ACCEPT, N}},
     .stack = {},
     .before = {B(false)}},
    {.name = "JumpIfFalseTextTrueFaults",
     .code = {{OP_LOAD_CONST, I(0)}, {OP_JUMP_IF_FALSE, I(3)}, {OP_ACCEPT, N}},
     .stack = {},
     .fault = true,
     .constants = {T("true")}},
    {.name = "JumpIfFalseOnEmptyStackFaults",
     .code = {{OP_JUMP_IF_FALSE, I(1)}},
     .stack = {},
     .fault = true},
    {.name = "JumpIfFalseNilFaults",
     .code = {{OP_LOAD_VAR, T("nowhere")}, {OP_JUMP_IF_FALSE, I(2)}},
     .stack = {},
     .fault = true},
    {.name = "JumpIfFalseIntegerFaults",
     .code = {{OP_JUMP_IF_FALSE, I(1)}},
     .stack = {},
     .fault = true,
     .before = {I(0)}},
    {.name = "FlagsStayAfterFault",
     .code = {{OP_ACCEPT, N}, {OP_DROP, N}, {OP_NOT, N}},
     .stack = {},
     .fault = true,
     .accept = true,
     .drop = true},
    {.name = "UnknownOpcodesDoNothing",
     .code = {{20, N}, {-1, T("x")}, {1000, I(0)}, {kMin, N}, {OP_ACCEPT, N}},
     .stack = {"text:kept"},
     .accept = true,
     .before = {T("kept")}},
};
INSTANTIATE_TEST_SUITE_P(Control, Opcodes, ::testing::ValuesIn(kControlCases), caseName<OpCase>);

// Builtin names are case-sensitive. An unknown name, "new_Map" included, is skipped and leaves the
// stack as it was, whereas an operand that is not text faults. "append" and "remove" pop both
// values even when the lower one is no List. "add" on the texts "1" and "2" pushes the text "3",
// not "12".
const OpCase kBuiltinCases[] = {
    {.name = "NewListPushesList", .code = {{OP_CALL_BUILTIN, T("new_List")}}, .stack = {"list"}},
    {.name = "NewOtherTypeDoesNothing",
     .code = {{OP_CALL_BUILTIN, T("new_Map")},
              {OP_CALL_BUILTIN, T("new_list")},
              {OP_CALL_BUILTIN, T("new_")}},
     .stack = {"text:kept"},
     .before = {T("kept")}},
    {.name = "UnknownNameDoesNothing",
     .code = {{OP_CALL_BUILTIN, T("print")},
              {OP_CALL_BUILTIN, T("Append")},
              {OP_CALL_BUILTIN, T("")}},
     .stack = {"text:a", "text:b"},
     .before = {T("a"), T("b")}},
    {.name = "IntegerOperandFaults",
     .code = {{OP_CALL_BUILTIN, I(0)}},
     .stack = {"text:kept"},
     .fault = true,
     .before = {T("kept")}},
    {.name = "NilOperandFaults", .code = {{OP_CALL_BUILTIN, N}}, .stack = {}, .fault = true},
    {.name = "AppendToTextPopsBoth",
     .code = {{OP_CALL_BUILTIN, T("append")}},
     .stack = {"text:below"},
     .before = {T("below"), T("collection"), T("value")}},
    {.name = "RemoveFromNilPopsBoth",
     .code = {{OP_CALL_BUILTIN, T("remove")}},
     .stack = {"text:below"},
     .before = {T("below"), N, T("value")}},
    {.name = "AppendOnEmptyStackDoesNothing",
     .code = {{OP_CALL_BUILTIN, T("append")}},
     .stack = {}},
    {.name = "AppendPushesNothing",
     .code = {{OP_CALL_BUILTIN, T("new_List")},
              {OP_LOAD_CONST, I(0)},
              {OP_CALL_BUILTIN, T("append")}},
     .stack = {},
     .constants = {T("a")}},
    {.name = "AddPushesResult",
     .code = {{OP_LOAD_CONST, I(0)}, {OP_LOAD_CONST, I(1)}, {OP_CALL_BUILTIN, T("add")}},
     .stack = {"text:3"},
     .constants = {T("1"), T("2")}},
};
INSTANTIATE_TEST_SUITE_P(Builtins, Opcodes, ::testing::ValuesIn(kBuiltinCases), caseName<OpCase>);

// Every row of the builtin table is called by its name and moves the stack as
// the row says: editors describe builtins from those counts.
TEST(BuiltinTable, EachNameRunsWithItsStackEffect) {
  // The loop reads the table itself, so a builtin added there is covered without any change here,
  // provided it accepts the operand pushed below.
  for (const bytecode::BuiltinInfo& builtin : bytecode::kBuiltins) {
    SCOPED_TRACE(builtin.name);
    // No constants are needed, since the operands are pushed by hand. The marker pushed next lies
    // under them and shows whether a builtin pops more than its row states.
    VM vm(chunkOf({}, {{OP_CALL_BUILTIN, T(builtin.name)}}));
    vm.push(T("below"));
    // An operand every builtin takes: a numeric text, also a set literal.
    for (int i = 0; i < builtin.pops; ++i) vm.push(T("22"));
    // A failed assertion leaves the whole test, so later rows are not reached. The trace set above
    // names the row that failed.
    ASSERT_FALSE(vm.Run().has_value());
    // One marker plus whatever the builtin pushed. A row that pops 2 and pushes 1 goes from three
    // values to two; one that pops 2 and pushes none ends with the marker alone.
    ASSERT_EQ(vm.Stack.size(), 1u + builtin.pushes);
    EXPECT_EQ(describe(vm.Stack[0]), "text:below");
  }
}

// Every member of the record, read straight after loading "conn" and, where a
// jump lands between the two, with the load and the read apart.
TEST(Members, EveryFieldOnBothPaths) {
  // Most of these come out the same for both records made above. Only address, port and label were
  // passed to NewConn, and the label is what "protocol" returns: "web" here, while "type" is
  // "tcp".
  const std::pair<const char*, const char*> fields[] = {
      {"type", "text:tcp"},
      {"protocol", "text:web"},
      {"ip", "text:10.0.0.1"},
      {"port", "int:8080"},
      {"country", "text:US"},
      {"hostname", "text:localhost"},
      {"timestamp", "int:1672531200"},
      {"payload", "text:"},
  };
  // Two programs with the same effect. In the first each load is directly followed by its read,
  // which can be fused; in the second a jump lands on the read, so load and read must stay
  // separate instructions.
  std::vector<Ins> together, apart;
  std::vector<std::string> expected;
  for (const auto& [member, value] : fields) {
    together.push_back({OP_LOAD_VAR, T("conn")});
    together.push_back({OP_GET_MEMBER, T(member)});
    apart.push_back({OP_LOAD_VAR, T("conn")});
    // The jump goes to the instruction right after itself. For the first field the size is 1 when
    // the operand is computed, so the target is 2, the index where the read is written next.
    apart.push_back({OP_JUMP, I(static_cast<std::int64_t>(apart.size()) + 1)});
    apart.push_back({OP_GET_MEMBER, T(member)});
    expected.push_back(value);
  }
  // Results are not popped between fields, so the eight values pile up in table order and a single
  // comparison checks them all.
  for (const auto* code : {&together, &apart}) {
    VM vm(chunkOf({}, *code));
    vm.SetLocal("conn", ConnV());
    ASSERT_FALSE(vm.Run().has_value());
    EXPECT_EQ(stackOf(vm), expected);
  }
}

// ---------------------------------------------------------------------------
// The description after "VM Panic: ", exactly: each names the instruction or
// builtin that faulted and what it found.

struct FaultCase {
  // Entries of this type are written by position, which is why a case that needs values on the
  // stack but no constants has an empty {} in between.
  const char* name;
  std::vector<Ins> code;
  // The complete message with its prefix, compared as a whole, so changing the wording of a fault
  // means changing the entry here.
  const char* message;
  std::vector<Value> constants = {};
  std::vector<Value> before = {};  // pushed before the run, bottom first
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTexts : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTexts, NameInstructionAndKinds) {
  const FaultCase& c = GetParam();
  VM vm(chunkOf(c.constants, c.code));
  for (const Value& v : c.before) vm.push(v);
  const auto err = vm.Run();
  // Has to be an assertion that ends the test, because the next line reads the optional.
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, c.message);
}

// Where an instruction takes two values, the ordering comparisons name the lower one first: 1
// under "x" gives "integer with text". "add" names the integer first even when it was on top, as
// AddFractionToInteger shows with "0.5" below 1. AndOperand has a valid true on top, so the nil it
// reports comes from popping the empty stack underneath.
const FaultCase kFaultCases[] = {
    {"LoadConstOperand",
     {{OP_LOAD_CONST, T("0")}},
     "VM Panic: OP_LOAD_CONST operand: expected integer, got text"},
    {"LoadConstIndex",
     {{OP_LOAD_CONST, I(2)}},
     "VM Panic: constant index 2 out of range (1 constants)",
     {T("a")}},
    {"LoadVarOperand",
     {{OP_LOAD_VAR, I(1)}},
     "VM Panic: OP_LOAD_VAR operand: expected text, got integer"},
    {"StoreVarOperand",
     {{OP_STORE_VAR, N}},
     "VM Panic: OP_STORE_VAR operand: expected text, got nil"},
    {"GetMemberOperand",
     {{OP_GET_MEMBER, B(true)}},
     "VM Panic: OP_GET_MEMBER operand: expected text, got boolean"},
    {"CallBuiltinOperand",
     {{OP_CALL_BUILTIN, I(0)}},
     "VM Panic: OP_CALL_BUILTIN operand: expected text, got integer"},
    {"JumpOperand", {{OP_JUMP, T("1")}}, "VM Panic: OP_JUMP operand: expected integer, got text"},
    {"JumpTarget", {{OP_JUMP, I(-1)}}, "VM Panic: jump target -1 out of range"},
    {"JumpIfFalseOperand",
     {{OP_JUMP_IF_FALSE, N}},
     "VM Panic: OP_JUMP_IF_FALSE operand: expected integer, got nil",
     {},
     {B(false)}},
    {"JumpIfFalseTarget",
     {{OP_JUMP_IF_FALSE, I(-3)}},
     "VM Panic: jump target -3 out of range",
     {},
     {B(false)}},
    {"JumpIfFalseCondition",
     {{OP_JUMP_IF_FALSE, I(1)}},
     "VM Panic: OP_JUMP_IF_FALSE: expected boolean, got text",
     {},
     {T("true")}},
    {"AndOperand", {{OP_AND, N}}, "VM Panic: OP_AND: expected boolean, got nil", {}, {B(true)}},
    {"OrOperand",
     {{OP_OR, N}},
     "VM Panic: OP_OR: expected boolean, got integer",
     {},
     {I(1), B(true)}},
    {"NotOperand", {{OP_NOT, N}}, "VM Panic: OP_NOT: expected boolean, got nil"},
    {"GtKinds", {{OP_GT, N}}, "VM Panic: OP_GT: cannot compare nil with nil"},
    {"LtKinds",
     {{OP_LT, N}},
     "VM Panic: OP_LT: cannot compare integer with text that is not a number",
     {},
     {I(1), T("x")}},
    {"GteKinds",
     {{OP_GTE, N}},
     "VM Panic: OP_GTE: cannot compare boolean with integer",
     {},
     {B(true), I(1)}},
    {"LteKinds",
     {{OP_LTE, N}},
     "VM Panic: OP_LTE: cannot compare text with nil that is not a number",
     {},
     {T("a"), N}},
    {"AddOverflow",
     {{OP_CALL_BUILTIN, T("add")}},
     "VM Panic: add: integer overflow",
     {},
     {I(kMax), I(1)}},
    {"AddWordToInteger",
     {{OP_CALL_BUILTIN, T("add")}},
     "VM Panic: add: cannot add integer and text that is not a number",
     {},
     {I(1), T("x")}},
    {"AddFractionToInteger",
     {{OP_CALL_BUILTIN, T("add")}},
     "VM Panic: add: cannot add integer and fraction",
     {},
     {T("0.5"), I(1)}},
    {"AddKinds",
     {{OP_CALL_BUILTIN, T("add")}},
     "VM Panic: add: cannot add nil and boolean",
     {},
     {N, B(false)}},
};
// The prefix may repeat across suites, as "Faults" does here and for the comparisons, because the
// full test name also contains the suite: Faults/FaultTexts and Faults/Comparisons stay distinct.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTexts, ::testing::ValuesIn(kFaultCases), caseName<FaultCase>);

TEST(FaultTexts, NoChunk) {
  // The null is spelled as a shared pointer to a Chunk because a VM can also be built from a plain
  // pointer to prepared code. The type selects the constructor under test.
  VM vm(std::shared_ptr<const Chunk>(nullptr));
  const auto err = vm.Run();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message, "VM Panic: no chunk to run");
}

// ---------------------------------------------------------------------------
// The VM's own interface

TEST(VmInterface, NewVmStartsEmpty) {
  VM vm(chunkOf({}, {}));
  EXPECT_TRUE(vm.Stack.empty());
  EXPECT_FALSE(vm.AcceptFlag);
  EXPECT_FALSE(vm.DropFlag);
  // Globals is dereferenced here without any call to UseGlobals, so a new VM must already point at
  // a valid, empty map and not hold null.
  EXPECT_TRUE(vm.Globals->empty());
}

// Popping an empty stack yields nil and not an error, and many opcode results rest on that: OP_EQ
// on an empty stack is true, OP_STORE_VAR stores nil, and OP_NOT faults because nil is no boolean.
TEST(VmInterface, PopOnEmptyStackGivesNil) {
  VM vm(chunkOf({}, {}));
  vm.push(T("a"));
  EXPECT_EQ(describe(vm.pop()), "text:a");
  EXPECT_EQ(describe(vm.pop()), "nil");
  EXPECT_EQ(describe(vm.pop()), "nil");
  EXPECT_TRUE(vm.Stack.empty());
}

TEST(VmInterface, NoChunkFaults) {
  VM vm(std::shared_ptr<const Chunk>{});
  expectPanic(vm.Run());
  // The fault comes before any instruction, so neither decision may be set. A caller that looks at
  // the flags sees "no decision".
  EXPECT_FALSE(vm.AcceptFlag);
  EXPECT_FALSE(vm.DropFlag);
}

// The first store takes "v" off the stack, so the second finds it empty and stores nil in "empty".
// That gives three states to tell apart after a run: a value, a stored nil, and a name that was
// never stored.
TEST(VmInterface, LocalsReadableAfterRun) {
  VM vm(chunkOf({T("v")},
                {{OP_LOAD_CONST, I(0)}, {OP_STORE_VAR, T("x")}, {OP_STORE_VAR, T("empty")}}));
  ASSERT_FALSE(vm.Run().has_value());
  ASSERT_TRUE(vm.Local("x").has_value());
  EXPECT_EQ(describe(*vm.Local("x")), "text:v");
  ASSERT_TRUE(vm.Local("empty").has_value());
  EXPECT_EQ(describe(*vm.Local("empty")), "nil");
  // Local returns an empty optional for an unknown name. This differs from OP_LOAD_VAR, which
  // pushes nil both for a missing variable and for one that holds nil.
  EXPECT_FALSE(vm.Local("never").has_value());
}

// Both ways a store could leak into the shared map are tried: writing to the name of an existing
// global and to a name that is new. Each must end up as a local of this VM.
TEST(VmInterface, RunNeverWritesGlobals) {
  GlobalsMap globals{{"g", T("global")}};
  VM vm(chunkOf({T("local")}, {{OP_LOAD_CONST, I(0)},
                               {OP_STORE_VAR, T("g")},
                               {OP_LOAD_CONST, I(0)},
                               {OP_STORE_VAR, T("fresh")}}));
  vm.UseGlobals(&globals);
  ASSERT_FALSE(vm.Run().has_value());
  // The size check catches an added "fresh"; the check after it catches a changed "g".
  ASSERT_EQ(globals.size(), 1u);
  EXPECT_EQ(describe(globals.at("g")), "text:global");
}

// Stack, locals and flags belong to the VM, while the chunk is just read. Each round must
// therefore start from nothing and give the same result; leftovers from an earlier round would
// show up as extra values on the stack.
TEST(VmInterface, ChunkIsSharedByManyVms) {
  const auto chunk = chunkOf(
      {T("a")},
      {{OP_LOAD_CONST, I(0)}, {OP_STORE_VAR, T("x")}, {OP_LOAD_VAR, T("x")}, {OP_ACCEPT, N}});
  for (int i = 0; i < 3; ++i) {
    VM vm(chunk);
    ASSERT_FALSE(vm.Run().has_value());
    EXPECT_EQ(stackOf(vm), std::vector<std::string>{"text:a"});
    EXPECT_TRUE(vm.AcceptFlag);
  }
  // Running must not rewrite the chunk in place: the four instructions and the constant are still
  // there after three runs.
  EXPECT_EQ(chunk->Code.size(), 4u);
  EXPECT_EQ(describe(chunk->Constants.at(0)), "text:a");
}

// ---------------------------------------------------------------------------
// Comparisons: OP_GT, OP_LT, OP_GTE and OP_LTE pop b, then a.

struct CompareCase {
  const char* name;
  Value a, b;
  // One number gives the expected result of all four operators, so a pair is written once. For
  // order -1, OP_LT and OP_LTE are true and the other two false; for 0, OP_GTE and OP_LTE are
  // true.
  int order;  // -1, 0 or 1 as a is below, equal to or above b
  // When set, all four operators must fault and the order is ignored; the tables write 0 there as
  // filler.
  bool fault = false;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class Comparisons : public ::testing::TestWithParam<CompareCase> {};

TEST_P(Comparisons, AllFourOperators) {
  const CompareCase& c = GetParam();
  // Built anew for each case because the expected results depend on its order. The name is kept
  // for the trace, as the opcode number alone would say little in a failure.
  const struct {
    std::int64_t op;
    const char* name;
    bool result;
  } ops[] = {
      {OP_GT, "OP_GT", c.order > 0},
      {OP_LT, "OP_LT", c.order < 0},
      {OP_GTE, "OP_GTE", c.order >= 0},
      {OP_LTE, "OP_LTE", c.order <= 0},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    VM vm(chunkOf({}, {{op.op, N}}));
    // The marker shows that exactly two values are taken, whether the comparison succeeds or
    // faults.
    vm.push(T("below"));
    vm.push(c.a);
    vm.push(c.b);
    const auto err = vm.Run();
    if (c.fault) {
      expectPanic(err);
      // Both operands are gone even though the comparison failed: they are popped before their
      // kinds are judged.
      EXPECT_EQ(stackOf(vm), std::vector<std::string>{"text:below"});
    } else {
      EXPECT_FALSE(err.has_value()) << err->Message;
      EXPECT_EQ(stackOf(vm),
                (std::vector<std::string>{"text:below", op.result ? "bool:true" : "bool:false"}));
    }
  }
}

// An integer and a numeric text compare by exact decimal value, with no detour through floating
// point. As doubles, 9007199254740993 and 9007199254740992 would be equal, and so would
// 0.30000000000000001 and 0.3. Texts may also lie outside the 64-bit range: 9223372036854775808 is
// above kMax. Padding and a minus before zero make no difference.
const CompareCase kNumberComparisons[] = {
    {"IntegersLess", I(1), I(2), -1},
    {"IntegersEqual", I(8080), I(8080), 0},
    {"IntegersNegative", I(-5), I(-7), 1},
    {"IntegerExtremes", I(kMin), I(kMax), -1},
    {"IntegerAboveText", I(8080), T("1024"), 1},
    {"TextBelowInteger", T("1024"), I(8080), -1},
    {"IntegerEqualsText", I(22), T("22"), 0},
    {"IntegerBelowFraction", I(1), T("1.5"), -1},
    {"IntegerAboveFraction", I(2), T("1.999"), 1},
    {"IntegerEqualsPaddedText", I(7), T("007"), 0},
    {"IntegerEqualsTextWithZeroFraction", I(7), T("7.000"), 0},
    {"NegativeIntegerAgainstNegativeText", I(-3), T("-2.5"), -1},
    {"ZeroEqualsMinusZero", I(0), T("-0"), 0},
    {"IntegerPastDoublePrecision", I(9007199254740993), T("9007199254740992"), 1},
    {"IntegerMaxAgainstNextText", I(kMax), T("9223372036854775808"), -1},
    {"IntegerMinAgainstText", I(kMin), T("-9223372036854775808"), 0},
    {"TextBeyondAnyInteger", T("99999999999999999999"), I(kMax), 1},
    {"NumericTextsByValue", T("10"), T("9"), 1},
    {"NumericTextsEqualFractions", T("0.1"), T("0.10"), 0},
    {"NumericTextsNegativeFractions", T("-1.5"), T("-1.25"), -1},
    {"NumericTextsSigns", T("-10"), T("2"), -1},
    {"NumericTextsMinusZero", T("-0.0"), T("0"), 0},
    {"NumericTextsPastDoublePrecision", T("0.30000000000000001"), T("0.3"), 1},
    {"NumericTextsLong", T("123456789012345678901234567890"), T("123456789012345678901234567891"),
     -1},
};
INSTANTIATE_TEST_SUITE_P(Numbers, Comparisons, ::testing::ValuesIn(kNumberComparisons),
                         caseName<CompareCase>);

// Two texts compare by value only if both are plain decimal numbers: digits with an optional
// minus, and a point only with digits on both sides. Otherwise the bytes decide, so "10" is below
// "9a" because '1' is below '9', and "1." is above "1" because it is longer. Bytes count as
// unsigned, which puts 0xff above 'a'.
const CompareCase kTextComparisons[] = {
    {"TextsBytewiseLess", T("abc"), T("abd"), -1},
    {"TextsBytewiseEqual", T("same"), T("same"), 0},
    {"TextsPrefixIsLess", T("ab"), T("abc"), -1},
    {"TextsEmptyIsLeast", T(""), T("a"), -1},
    {"TextsHighByteIsGreater", T("\xff"), T("a"), 1},
    {"TextsUppercaseBeforeLowercase", T("Z"), T("a"), -1},
    {"NumberAgainstNonNumberIsBytewise", T("10"), T("9a"), -1},
    {"TrailingPointIsNotNumber", T("1."), T("1"), 1},
    {"LeadingPointIsNotNumber", T(".5"), T("0.4"), -1},
    {"PlusSignIsNotNumber", T("+1"), T("0"), -1},
    {"ExponentIsNotNumber", T("1e3"), T("2"), -1},
    {"LeadingSpaceIsNotNumber", T(" 9"), T("10"), -1},
    {"LoneMinusIsNotNumber", T("-"), T("0"), -1},
    {"AddressesBytewise", T("10.0.0.1"), T("9.0.0.1"), -1},
};
INSTANTIATE_TEST_SUITE_P(Texts, Comparisons, ::testing::ValuesIn(kTextComparisons),
                         caseName<CompareCase>);

// An integer has no bytewise fallback: against a text that is not a number it faults instead of
// guessing an order. Booleans, nil and records have no order at all. Even a record against itself
// faults under OP_GTE, although OP_EQ would call the two equal.
const CompareCase kFaultingComparisons[] = {
    {"IntegerAgainstWord", I(1), T("abc"), 0, true},
    {"WordAgainstInteger", T("abc"), I(1), 0, true},
    {"IntegerAgainstEmptyText", I(1), T(""), 0, true},
    {"IntegerAgainstTrailingPoint", I(1), T("1."), 0, true},
    {"NilAgainstNil", N, N, 0, true},
    {"NilAgainstInteger", N, I(1), 0, true},
    {"TextAgainstNil", T("1"), N, 0, true},
    {"Booleans", B(false), B(true), 0, true},
    {"BooleanAgainstText", B(true), T("true"), 0, true},
    {"ConnAgainstInteger", ConnV(), I(1), 0, true},
    {"ConnAgainstItself", ConnV(), ConnV(), 0, true},
};
INSTANTIATE_TEST_SUITE_P(Faults, Comparisons, ::testing::ValuesIn(kFaultingComparisons),
                         caseName<CompareCase>);

// The same List is pushed twice, the pair most likely to be let through by an identity check.
// OP_GTE and OP_LTE must fault on it just like the strict operators.
TEST(ComparisonsOfLists, Fault) {
  auto list = stdlib::NewList();
  for (std::int64_t op : {OP_GT, OP_LT, OP_GTE, OP_LTE}) {
    VM vm(chunkOf({}, {{op, N}}));
    vm.push(Value::ListRef(list));
    vm.push(Value::ListRef(list));
    expectPanic(vm.Run());
    EXPECT_TRUE(vm.Stack.empty());
  }
}

// Both pops give nil, so this is the nil against nil case reached without pushing anything. OP_EQ
// answers true in the same situation; the ordering operators fault.
TEST(ComparisonsOnEmptyStack, Fault) {
  for (std::int64_t op : {OP_GT, OP_LT, OP_GTE, OP_LTE}) {
    VM vm(chunkOf({}, {{op, N}}));
    expectPanic(vm.Run());
    EXPECT_TRUE(vm.Stack.empty());
  }
}

// ---------------------------------------------------------------------------
// The builtin "add": pops b, then a.

struct AddCase {
  const char* name;
  Value a, b;
  const char* sum;  // described; nullptr for a fault
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class Add : public ::testing::TestWithParam<AddCase> {};

// The marker at the bottom proves that a fault takes both operands and pushes nothing, and that
// success replaces the two operands by exactly one sum.
TEST_P(Add, PushesSumOrFaults) {
  const AddCase& c = GetParam();
  VM vm(chunkOf({}, {{OP_CALL_BUILTIN, T("add")}}));
  vm.push(T("below"));
  vm.push(c.a);
  vm.push(c.b);
  const auto err = vm.Run();
  // A null sum means a fault is expected, so this test comes before any use of the field: building
  // a string from the null pointer in the other branch would be undefined behaviour.
  if (c.sum == nullptr) {
    expectPanic(err);
    EXPECT_EQ(stackOf(vm), std::vector<std::string>{"text:below"});
  } else {
    EXPECT_FALSE(err.has_value()) << err->Message;
    EXPECT_EQ(stackOf(vm), (std::vector<std::string>{"text:below", c.sum}));
  }
}

// The operands' kinds choose the result. With an integer involved, the other side must be an
// integer or a whole-number text and the sum is an integer that faults on overflow: 8080 + "1" is
// 8081. Two numeric texts add exactly, without 64-bit limits, and drop needless zeros: "1.50" +
// "1" is "2.5". Other text pairs are joined, so "1." + "5" is "1.5", because "1." is no number.
const AddCase kAddCases[] = {
    {"Integers", I(2), I(3), "int:5"},
    {"IntegersMixedSigns", I(-5), I(3), "int:-2"},
    {"IntegersToMax", I(kMax - 1), I(1), "int:9223372036854775807"},
    {"IntegersOverflow", I(kMax), I(1), nullptr},
    {"IntegersUnderflow", I(kMin), I(-1), nullptr},
    {"IntegerAndWholeText", I(8080), T("1"), "int:8081"},
    {"WholeTextAndInteger", T("1"), I(8080), "int:8081"},
    {"IntegerAndNegativeText", I(5), T("-7"), "int:-2"},
    {"IntegerAndPaddedText", I(5), T("007"), "int:12"},
    {"IntegerAndTextToMin", I(-1), T("-9223372036854775807"), "int:-9223372036854775808"},
    {"IntegerAndFraction", I(1), T("1.5"), nullptr},
    {"FractionAndInteger", T("0.25"), I(1), nullptr},
    {"IntegerAndWord", I(1), T("abc"), nullptr},
    {"IntegerAndEmptyText", I(1), T(""), nullptr},
    {"IntegerAndTextOverflow", I(kMax), T("1"), nullptr},
    {"IntegerAndHugeText", I(1), T("99999999999999999999"), nullptr},
    {"NumericTexts", T("1"), T("2"), "text:3"},
    {"NumericTextsFractions", T("0.1"), T("0.2"), "text:0.3"},
    {"NumericTextsTrailingZerosDropped", T("1.50"), T("1"), "text:2.5"},
    {"NumericTextsCarry", T("999"), T("1"), "text:1000"},
    {"NumericTextsLeadingZerosDropped", T("007"), T("0"), "text:7"},
    {"NumericTextsNegatives", T("-1"), T("-1"), "text:-2"},
    {"NumericTextsSmallerPositive", T("3"), T("-5"), "text:-2"},
    {"NumericTextsSmallerNegative", T("-3"), T("5"), "text:2"},
    {"NumericTextsCancelWithoutMinusZero", T("-0.5"), T("0.5"), "text:0"},
    {"NumericTextsMinusZeros", T("-0"), T("-0.0"), "text:0"},
    {"NumericTextsBorrowAcrossPoint", T("0.05"), T("-0.06"), "text:-0.01"},
    {"NumericTextsFractionsMakeWhole", T("0.5"), T("0.5"), "text:1"},
    {"NumericTextsBeyondIntegers", T("99999999999999999999"), T("1"), "text:100000000000000000000"},
    {"NumericTextsExact", T("0.1"), T("0.7"), "text:0.8"},
    {"Words", T("ab"), T("cd"), "text:abcd"},
    {"NumberAndWord", T("1"), T("a"), "text:1a"},
    {"EmptyTexts", T(""), T(""), "text:"},
    {"TrailingPointConcatenates", T("1."), T("5"), "text:1.5"},
    {"LongTexts", T("a text longer than twenty-two bytes, "), T("and another one"),
     "text:a text longer than twenty-two bytes, and another one"},
    {"NilAndNil", N, N, nullptr},
    {"TextAndNil", T("a"), N, nullptr},
    {"NilAndInteger", N, I(1), nullptr},
    {"Booleans", B(true), B(false), nullptr},
    {"IntegerAndBoolean", I(1), B(true), nullptr},
    {"ConnAndInteger", ConnV(), I(1), nullptr},
};
INSTANTIATE_TEST_SUITE_P(Values, Add, ::testing::ValuesIn(kAddCases), caseName<AddCase>);

// Joining applies to two texts, so a List under a text is a fault, not an append. The List is left
// with no references once both operands have been popped.
TEST(AddList, Faults) {
  VM vm(chunkOf(
      {T("a")},
      {{OP_CALL_BUILTIN, T("new_List")}, {OP_LOAD_CONST, I(0)}, {OP_CALL_BUILTIN, T("add")}}));
  expectPanic(vm.Run());
  EXPECT_TRUE(vm.Stack.empty());
}

// The two nil values from an empty stack cannot be added, so this faults, whereas "append" under
// the same conditions does nothing.
TEST(AddOnEmptyStack, Faults) {
  VM vm(chunkOf({}, {{OP_CALL_BUILTIN, T("add")}}));
  expectPanic(vm.Run());
  EXPECT_TRUE(vm.Stack.empty());
}

// ---------------------------------------------------------------------------
// Lists made and changed by runs

TEST(Lists, AppendAndRemoveInOrder) {
  // l = new List(); l append a; l append b; l append a; l remove a; l
  VM vm(chunkOf({T("a"), T("b")}, {{OP_CALL_BUILTIN, T("new_List")},
                                   {OP_STORE_VAR, T("l")},
                                   {OP_LOAD_VAR, T("l")},
                                   {OP_LOAD_CONST, I(0)},
                                   {OP_CALL_BUILTIN, T("append")},
                                   {OP_LOAD_VAR, T("l")},
                                   {OP_LOAD_CONST, I(1)},
                                   {OP_CALL_BUILTIN, T("append")},
                                   {OP_LOAD_VAR, T("l")},
                                   {OP_LOAD_CONST, I(0)},
                                   {OP_CALL_BUILTIN, T("append")},
                                   {OP_LOAD_VAR, T("l")},
                                   {OP_LOAD_CONST, I(0)},
                                   {OP_CALL_BUILTIN, T("remove")},
                                   {OP_LOAD_VAR, T("l")}}));
  ASSERT_FALSE(vm.Run().has_value());
  ASSERT_EQ(stackOf(vm), std::vector<std::string>{"list"});
  // "remove" takes out the first equal item and no others: a, b, a becomes b, a. Had it removed
  // every match, b would be left alone; had it searched from the end, the order would be a, b.
  EXPECT_EQ(itemsOf(*vm.Stack[0].list()), (std::vector<std::string>{"text:b", "text:a"}));
}

// The first pair are two separate Lists that are both empty, yet they compare as unequal; the
// second pair is one List loaded twice. List equality is therefore identity and not contents.
TEST(Lists, EachNewListIsDistinct) {
  VM vm(chunkOf({}, {{OP_CALL_BUILTIN, T("new_List")},
                     {OP_CALL_BUILTIN, T("new_List")},
                     {OP_EQ, N},
                     {OP_CALL_BUILTIN, T("new_List")},
                     {OP_STORE_VAR, T("l")},
                     {OP_LOAD_VAR, T("l")},
                     {OP_LOAD_VAR, T("l")},
                     {OP_EQ, N}}));
  ASSERT_FALSE(vm.Run().has_value());
  EXPECT_EQ(stackOf(vm), (std::vector<std::string>{"bool:false", "bool:true"}));
}

TEST(Lists, GlobalListKeepsChangesAfterRun) {
  auto list = stdlib::NewList();
  // The List starts with the integer 1 so that removing the text "1" has a near match to leave
  // alone.
  list->Append(I(1));
  GlobalsMap globals{{"seen", Value::ListRef(list)}};
  // seen remove "1" (a text, unequal to the integer 1); seen append conn.port; seen append "x"
  const auto chunk = chunkOf({T("1"), T("x")}, {{OP_LOAD_VAR, T("seen")},
                                                {OP_LOAD_CONST, I(0)},
                                                {OP_CALL_BUILTIN, T("remove")},
                                                {OP_LOAD_VAR, T("seen")},
                                                {OP_LOAD_VAR, T("conn")},
                                                {OP_GET_MEMBER, T("port")},
                                                {OP_CALL_BUILTIN, T("append")},
                                                {OP_LOAD_VAR, T("seen")},
                                                {OP_LOAD_CONST, I(1)},
                                                {OP_CALL_BUILTIN, T("append")}});
  // The second run works on the List as the first one left it. The first gives 1, 8080, "x"; the
  // second adds 8080 and "x" again, since a List does not drop duplicates. The integer 1 survives
  // both removals.
  for (int run = 0; run < 2; ++run) {
    // The VM is destroyed at the end of each round. The List outlives it because the globals and
    // the test still refer to it.
    VM vm(chunk);
    vm.UseGlobals(&globals);
    vm.SetLocal("conn", ConnV());
    ASSERT_FALSE(vm.Run().has_value());
  }
  EXPECT_EQ(itemsOf(*list),
            (std::vector<std::string>{"int:1", "int:8080", "text:x", "int:8080", "text:x"}));
}

TEST(Lists, ListHoldingItself) {
  // l = new List(); l append l; l
  VM vm(chunkOf({}, {{OP_CALL_BUILTIN, T("new_List")},
                     {OP_STORE_VAR, T("l")},
                     {OP_LOAD_VAR, T("l")},
                     {OP_LOAD_VAR, T("l")},
                     {OP_CALL_BUILTIN, T("append")},
                     {OP_LOAD_VAR, T("l")}}));
  ASSERT_FALSE(vm.Run().has_value());
  ASSERT_EQ(stackOf(vm), std::vector<std::string>{"list"});
  const auto items = vm.Stack[0].list()->Snapshot();
  // The append took both loaded references off the stack, so the List has itself as its single
  // item, and the final load puts it back on the stack for inspection.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0] == vm.Stack[0]);
}

// A List that a run made may be held by a thread-local value of the thread
// that ran it, and so be released while that thread ends.
TEST(Lists, ReleasedWhileItsThreadEnds) {
  std::thread([] {
    // Declared before the VM runs. Thread-local objects are destroyed in reverse order of
    // construction, so any that the run itself first creates are gone by the time this value is
    // released at the end of the thread.
    thread_local Value kept;
    VM vm(chunkOf({}, {{OP_CALL_BUILTIN, T("new_List")}, {OP_CALL_BUILTIN, T("new_List")}}));
    // Inside the lambda an assertion returns from the lambda only; the thread still ends normally
    // and is joined.
    ASSERT_FALSE(vm.Run().has_value());
    // Takes a reference to the first List before the VM is destroyed. That leaves this value as
    // the last holder, while the second List goes with the VM's stack.
    kept = vm.Stack[0];
  }).join();
}

// ---------------------------------------------------------------------------
// Reclaiming Lists that a run made and that only such Lists still refer to.
// The sentinel is a connection record in the globals: its reference count
// shows whether a List that holds it is still alive.

class Reclaim : public ::testing::Test {
 protected:
  // The order matters: the baseline is read after the globals hold the sentinel, so the references
  // of the fixture and of the map are already counted. Anything above it must come from a run.
  void SetUp() override {
    globals_.emplace("sentinel", Value::ConnRef(sentinel_.get()));
    globals_.emplace("keep", Value::ListRef(keep_));
    baseline_ = sentinel_->refCount();
  }

  // Runs `code` once in a VM over the test's globals, then destroys the VM.
  void runOnce(const std::vector<Ins>& code, bool expectFault = false) {
    VM vm(chunkOf({T("x")}, code));
    vm.UseGlobals(&globals_);
    const auto err = vm.Run();
    EXPECT_EQ(err.has_value(), expectFault);
    // Checked while the VM is still alive and its locals hold the Lists. Without it, a run that
    // never appended the sentinel would also end at the baseline, and the tests would pass without
    // having tested anything. The VM goes at the closing brace, so callers look at the count after
    // that.
    EXPECT_GT(sentinel_->refCount(), baseline_) << "the run did not store the sentinel";
  }

  // Appends the value of variable `value` to the List in variable `list`.
  static std::vector<Ins> append(const char* list, const char* value) {
    // The List is loaded first and the value second, because "append" pops the value from the top
    // and the List from beneath it.
    return {{OP_LOAD_VAR, T(list)}, {OP_LOAD_VAR, T(value)}, {OP_CALL_BUILTIN, T("append")}};
  }
  static std::vector<Ins> newList(const char* name) {
    // The List is held by a local of the VM. That reference disappears with the VM, which leaves
    // whatever the Lists hold of each other.
    return {{OP_CALL_BUILTIN, T("new_List")}, {OP_STORE_VAR, T(name)}};
  }
  // Plain concatenation without moving any jump targets. That is enough here because these
  // programs contain no jumps, whose absolute indices would be wrong after joining.
  static std::vector<Ins> join(std::initializer_list<std::vector<Ins>> parts) {
    std::vector<Ins> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // Empties every List that the globals' List still reaches, so nothing leaks.
  void TearDown() override {
    std::vector<Value> reached{Value::ListRef(keep_)};  // held, so none goes while we clear
    // Walks by index and reads the size anew each time, since the loop appends to the vector it
    // walks and iterators could become invalid.
    for (std::size_t i = 0; i < reached.size(); ++i) {
      for (const Value& item : reached[i].list()->Snapshot()) {
        // Each List is entered once. Equality on Lists is identity, so one that holds itself or
        // leads back to an earlier one is found and skipped; otherwise the walk would not end.
        if (item.isList() && std::find(reached.begin(), reached.end(), item) == reached.end()) {
          reached.push_back(item);
        }
      }
    }
    // Clearing every List found drops the references they hold on each other. Lists that lost all
    // other holders are then released as the vector goes away.
    for (const Value& list : reached) list.list()->Clear();
  }

  // A record of its own and not kConn, so that no other test or table holds references that would
  // shift the count. Members are destroyed in reverse order, so the globals let go of both objects
  // before these two references do.
  Ref<Conn> sentinel_ = NewConn("192.0.2.1", 1, "sentinel");
  Ref<List> keep_ = stdlib::NewList();
  GlobalsMap globals_;
  std::uint32_t baseline_ = 0;
};

TEST_F(Reclaim, ListHoldingItself) {
  // The last load leaves the List on the stack as well, so at the end it is held by a local, by
  // the stack and by itself. The first two go with the VM, and the third alone must not keep it
  // alive.
  runOnce(join({newList("l"), append("l", "l"), append("l", "sentinel"), {{OP_LOAD_VAR, T("l")}}}));
  EXPECT_EQ(sentinel_->refCount(), baseline_);
}

TEST_F(Reclaim, TwoListsHoldingEachOther) {
  // Two kinds of cycle at once: a and b hold each other, and b also holds itself. The sentinel
  // sits in a, so the count returns to the baseline only if a was really given up.
  runOnce(join({newList("a"), newList("b"), append("a", "b"), append("b", "a"), append("b", "b"),
                append("a", "sentinel")}));
  EXPECT_EQ(sentinel_->refCount(), baseline_);
}

TEST_F(Reclaim, LongCycle) {
  std::vector<Ins> code = newList("first");
  code.push_back({OP_LOAD_VAR, T("first")});
  code.push_back({OP_STORE_VAR, T("prev")});
  // Each round hangs a new List onto the previous one and then makes it the previous one. The
  // names are reused, so older Lists stay reachable only through the chain that starts at "first".
  for (int i = 0; i < 50; ++i) {
    code = join({code,
                 newList("next"),
                 append("prev", "next"),
                 append("next", "sentinel"),
                 {{OP_LOAD_VAR, T("next")}, {OP_STORE_VAR, T("prev")}}});
  }
  // Closes the ring: the fiftieth List now points back to "first". That makes 51 Lists in one
  // cycle and 50 references to the sentinel, all of which must be dropped.
  code = join({code, append("prev", "first")});
  runOnce(code);
  EXPECT_EQ(sentinel_->refCount(), baseline_);
}

TEST_F(Reclaim, AfterFault) {
  // OP_NOT finds the stack empty and faults once the cycle is complete. Reclaiming must not depend
  // on the run having ended normally.
  runOnce(join({newList("l"), append("l", "l"), append("l", "sentinel"), {{OP_NOT, N}}}), true);
  EXPECT_EQ(sentinel_->refCount(), baseline_);
}

TEST_F(Reclaim, CycleHeldByGlobalListSurvives) {
  runOnce(join({newList("l"), append("l", "l"), append("l", "sentinel"), append("keep", "l")}));
  // Exactly one reference more than before: the List that holds the sentinel is still alive
  // because the global List holds it. A count at the baseline would mean that a List still in use
  // had been emptied.
  EXPECT_EQ(sentinel_->refCount(), baseline_ + 1);
  ASSERT_EQ(keep_->Size(), 1u);
  const auto inner = keep_->Snapshot()[0];
  ASSERT_TRUE(inner.isList());
  // Checks the contents as well, since a List could survive and yet have lost its items. The first
  // item is the List itself, the second the sentinel.
  EXPECT_EQ(itemsOf(*inner.list()), (std::vector<std::string>{"list", "conn:other"}));
}

TEST_F(Reclaim, CycleReachedThroughHeldListSurvives) {
  // keep holds a; a holds b; b holds itself and the sentinel.
  runOnce(join({newList("a"), newList("b"), append("b", "b"), append("b", "sentinel"),
                append("a", "b"), append("keep", "a")}));
  // The global List does not hold b directly, so b lives only because what is held is followed
  // from List to List. Checking just the direct holders of b would find none but Lists made by the
  // run, and would reclaim it wrongly.
  EXPECT_EQ(sentinel_->refCount(), baseline_ + 1);
}

// Both cycles come from the same run and each stores the sentinel once, so the count tells the
// outcomes apart: one above the baseline is right, two would mean that "lost" leaked, and none
// that "held" was reclaimed too.
TEST_F(Reclaim, HeldAndUnheldCyclesInOneRun) {
  runOnce(join({newList("held"), append("held", "held"), append("held", "sentinel"),
                append("keep", "held"), newList("lost"), append("lost", "lost"),
                append("lost", "sentinel")}));
  EXPECT_EQ(sentinel_->refCount(), baseline_ + 1);
}

TEST_F(Reclaim, CycleCopiedOutOfStackSurvives) {
  // Declared outside the block so that it outlives the VM. It is a holder that no List and no
  // global map knows about.
  Value copy;
  {
    VM vm(chunkOf(
        {},
        join({newList("l"), append("l", "l"), append("l", "sentinel"), {{OP_LOAD_VAR, T("l")}}})));
    vm.UseGlobals(&globals_);
    ASSERT_FALSE(vm.Run().has_value());
    ASSERT_EQ(vm.Stack.size(), 1u);
    // From here on the copy is a reference from outside the run. Reclaiming at the end of the
    // block has to notice it and leave the List and its items alone.
    copy = vm.Stack[0];
  }
  ASSERT_TRUE(copy.isList());
  EXPECT_EQ(sentinel_->refCount(), baseline_ + 1);
  // Itself and the sentinel: the List was not emptied while the copy still refers to it.
  EXPECT_EQ(copy.list()->Size(), 2u);
  copy.list()->Clear();  // break the cycle ourselves
  EXPECT_EQ(sentinel_->refCount(), baseline_);
}

// ---------------------------------------------------------------------------
// Listener bodies compiled from script text, run on one connection record

// Compiles `body` as the body of one listener.
std::shared_ptr<const Chunk> compileBody(const std::string& body) {
  // The body gets lines of its own inside the braces. The parameter is called c, but the scripts
  // read "conn", which the tests supply before the run.
  const std::string source = "listener Test(c) {\n" + body + "\n}\n";
  const auto tokens = lexer::NewLexer(source).Compile();
  auto parsed = parser::NewParser(tokens).Parse();
  // ADD_FAILURE records the failure and carries on, so the function must return by itself. The
  // null result tells the caller to stop, and the callers assert on it before building a VM.
  if (!parsed.ok()) {
    ADD_FAILURE() << parsed.error().Error();
    return nullptr;
  }
  // The wrapper text declares a single listener, so index 0 is the one just compiled.
  auto chunk = CompileListener(parsed.value()->Listeners.at(0));
  if (!chunk.ok()) {
    ADD_FAILURE() << chunk.error().Error();
    return nullptr;
  }
  return chunk.value();
}

struct ScriptCase {
  const char* name;
  const char* body;
  // A fault hides the flags: a body that accepts and then faults has the outcome "fault", even
  // though the accept flag stays set in the VM.
  const char* outcome;  // "accept", "drop", "both", "none" or "fault"
  std::vector<std::pair<std::string, Value>> globals = {};
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ListenerBodies : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ListenerBodies, Decide) {
  const ScriptCase& c = GetParam();
  const auto chunk = compileBody(c.body);
  ASSERT_NE(chunk, nullptr);
  GlobalsMap globals(c.globals.begin(), c.globals.end());
  VM vm(chunk);
  vm.UseGlobals(&globals);
  vm.SetLocal("conn", ConnV());
  const auto err = vm.Run();
  // The order of the tests matters. The error comes first, then both flags together, because
  // testing a single flag earlier would report "accept then drop" as plain "accept".
  std::string outcome = err                            ? "fault"
                        : vm.AcceptFlag && vm.DropFlag ? "both"
                        : vm.AcceptFlag                ? "accept"
                        : vm.DropFlag                  ? "drop"
                                                       : "none";
  EXPECT_EQ(outcome, c.outcome) << (err ? err->Message : "");
  if (err) {
    EXPECT_TRUE(err->Message.starts_with("VM Panic: ")) << err->Message;
  }
}

// Number literals in scripts behave as texts. So conn.port == 8080 is false, while conn.port >
// 1024 compares by value and is true. Adding 1 to the port gives the integer 8081, which is
// unequal to '8081' but above 8080. Additions run from the left: '1' + '2' is "3", and adding 'a'
// gives "3a", where the other order would give "12a". "accept" does not end a body, so a following
// "drop" sets both flags.
const ScriptCase kScriptCases[] = {
    {"EmptyBodyDecidesNothing", "", "none"},
    {"IpMatches", "if conn.ip == '10.0.0.1' then accept else drop end", "accept"},
    {"PortAgainstTextIsUnequal", "if conn.port == '8080' then accept else drop end", "drop"},
    {"PortAgainstNumberLiteralIsUnequal", "if conn.port == 8080 then accept else drop end", "drop"},
    {"PortNotEqual", "if conn.port != 8080 then accept else drop end", "accept"},
    {"FixedFields",
     "if conn.type == 'tcp' then if conn.country == 'US' then if conn.hostname == 'localhost' then "
     "if conn.payload == '' then accept end end end end",
     "accept"},
    {"ProtocolIsLabel", "if conn.protocol == 'web' then accept else drop end", "accept"},
    {"MemberInOtherCaseIsNil", "if conn.IP == nothing then accept else drop end", "accept"},
    {"MissingVariablesAreEqual", "if nothing == alsoNothing then accept end", "accept"},
    {"MemberOfListIsNil", "l = new List() if l.port == nothing then accept end", "accept"},
    {"MemberOfTextIsNil", "t = 'x' if t.ip == nothing then accept end", "accept"},
    {"PortAboveNumber", "if conn.port > 1024 then accept else drop end", "accept"},
    {"PortBelowNumber", "if conn.port < 1024 then accept else drop end", "drop"},
    {"PortAtLeastItself", "if conn.port >= 8080 then accept else drop end", "accept"},
    {"PortAtMostBelow", "if conn.port <= 8079 then accept else drop end", "drop"},
    {"PortAgainstFraction", "if conn.port < 8080.5 then accept else drop end", "accept"},
    {"TimestampAfter", "if conn.timestamp > 1672531199 then accept else drop end", "accept"},
    {"AddressesCompareBytewise", "if conn.ip < '9' then accept else drop end", "accept"},
    {"PortAgainstWordFaults", "if conn.port > 'high' then accept end", "fault"},
    {"TextConditionFaults", "if 'true' then accept end", "fault"},
    {"BooleanLiteralConditionFaults", "if true then accept end", "fault"},
    {"MissingVariableConditionFaults", "if flag then accept end", "fault"},
    {"AndWithNilFaults", "if conn.port == 8080 and flag then accept end", "fault"},
    {"AndOfComparisons",
     "a = conn.ip == '10.0.0.1' b = conn.port > 1 if a and b then accept else drop end", "accept"},
    {"OrOfComparisons",
     "a = conn.ip == '10.0.0.2' b = conn.port > 1 if a or b then accept else drop end", "accept"},
    {"AddTexts", "x = '1' + '2' if x == '3' then accept else drop end", "accept"},
    {"AddToPortGivesInteger",
     "x = conn.port + 1 if x == '8081' then drop else if x > 8080 then accept end end", "accept"},
    {"AddFractionToPortFaults", "x = conn.port + 0.5 accept", "fault"},
    {"AddWords", "x = 'ab' + 'cd' if x == 'abcd' then accept end", "accept"},
    {"AddChainsLeftToRight", "x = '1' + '2' + 'a' if x == '3a' then accept end", "accept"},
    {"AcceptThenDrop", "accept drop", "both"},
    {"AcceptThenFault", "accept if conn.ip then drop end", "fault"},
    {"ElseIfChain",
     "if conn.ip == 'a' then drop else if conn.ip == '10.0.0.1' then accept else drop end",
     "accept"},
    {"GlobalRead",
     "if conn.ip == allowed then accept else drop end",
     "accept",
     {{"allowed", T("10.0.0.1")}}},
    {"LocalHidesGlobal",
     "allowed = 'other' if conn.ip == allowed then accept else drop end",
     "drop",
     {{"allowed", T("10.0.0.1")}}},
    {"ConnCanBeReplaced", "conn = 'x' if conn.ip == nothing then accept end", "accept"},
};
INSTANTIATE_TEST_SUITE_P(Scripts, ListenerBodies, ::testing::ValuesIn(kScriptCases),
                         caseName<ScriptCase>);

// ---------------------------------------------------------------------------
// Fusion: listener bodies whose code holds the runs of instructions that
// preparing fuses, run on the connection as dispatch lends it, end the same
// fused and prepared one instruction at a time.

struct FusionCase {
  const char* name;
  const char* body;
  // Guards the case against going stale: if the compiler emits other code for the body and this
  // operation no longer arises, the test fails instead of comparing two unfused runs.
  PreparedOp fusedTo;   // an operation the fused form must hold
  // Unlike the script cases above, a fault is given by its full message here, so both forms must
  // report it word for word alike.
  const char* outcome;  // "accept", "drop", "both", "none" or the fault's text
  std::vector<std::string> stack = {};
  std::vector<std::pair<std::string, Value>> globals = {};
};

void PrintTo(const FusionCase& c, std::ostream* os) { *os << c.name; }

class Fusion : public ::testing::TestWithParam<FusionCase> {};

// Scans the prepared code from start to end, whether or not an instruction can be reached: it
// answers whether the operation is present, not whether it runs.
bool holds(const PreparedChunk& p, PreparedOp op) {
  return std::any_of(p.code, p.code + p.codeSize,
                     [&](const PreparedInstruction& i) { return i.op == op; });
}

TEST_P(Fusion, SameEndFusedAndPlain) {
  const FusionCase& c = GetParam();
  const auto chunk = compileBody(c.body);
  ASSERT_NE(chunk, nullptr);
  // Called without options on purpose, which shows that fusing is the default; the second call has
  // to switch it off.
  const auto fused = Prepare(chunk);
  const auto plain = Prepare(chunk, {.fuse = false});
  EXPECT_TRUE(holds(*fused, c.fusedTo)) << "nothing fused";
  // The reverse check: with fusing off, none of the four combined operations may appear. Otherwise
  // the run meant as a reference would share the very code it is compared with.
  EXPECT_FALSE(
      holds(*plain, PreparedOp::LoadMember) || holds(*plain, PreparedOp::LoadMemberTestJump) ||
      holds(*plain, PreparedOp::LoadMemberIn) || holds(*plain, PreparedOp::LoadMemberInJump));
  // Both forms are compared with the same written expectation and not just with each other, so an
  // error common to both would still be seen.
  for (const PreparedChunk* prepared : {fused.get(), plain.get()}) {
    SCOPED_TRACE(prepared == fused.get() ? "fused" : "plain");
    GlobalsMap globals(c.globals.begin(), c.globals.end());
    VM vm(prepared);
    vm.UseGlobals(&globals);
    // Lends the record instead of setting a local from a Value. The record must outlive the VM,
    // which holds here because kConn lives until the process ends. A script can still assign to
    // "conn", and later reads then see the new value.
    vm.BorrowConn(kConn);
    const auto err = vm.Run();
    const std::string outcome = err                            ? err->Message
                                : vm.AcceptFlag && vm.DropFlag ? "both"
                                : vm.AcceptFlag                ? "accept"
                                : vm.DropFlag                  ? "drop"
                                                               : "none";
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(stackOf(vm), c.stack);
  }
}

// Which operation arises depends on what follows the member read. An equality test used as a
// condition becomes kTest and an "in" used as a condition becomes kInJump, while an "in" whose
// result is kept becomes kIn. Ordering tests, additions and plain reads are expected as kMember:
// "conn.port > 1024" fuses the read but leaves the comparison separate.
constexpr PreparedOp kMember = PreparedOp::LoadMember;
constexpr PreparedOp kTest = PreparedOp::LoadMemberTestJump;
constexpr PreparedOp kIn = PreparedOp::LoadMemberIn;
constexpr PreparedOp kInJump = PreparedOp::LoadMemberInJump;

// The connection is 10.0.0.1, port 8080, label "web".
const FusionCase kFusionCases[] = {
    {"EqualJumpTaken", "if conn.ip == '10.0.0.2' then accept else drop end", kTest, "drop"},
    {"EqualJumpNotTaken", "if conn.ip == '10.0.0.1' then accept else drop end", kTest, "accept"},
    {"NotEqualJumpTaken", "if conn.ip != '10.0.0.1' then drop else accept end", kTest, "accept"},
    {"NotEqualJumpNotTaken", "if conn.port != 8080 then accept else drop end", kTest, "accept"},
    {"TestWithoutElse", "if conn.ip == '10.0.0.2' then drop end accept", kTest, "accept"},
    {"ElseIfChainEndsAtItsReturn",
     "if conn.ip == 'a' then drop else if conn.port == 8080 then drop else if conn.protocol == "
     "'web' then accept else drop end",
     kTest, "accept"},
    {"NestedTests",
     "if conn.ip == '10.0.0.1' then if conn.type == 'tcp' then if conn.ip == 'x' then drop end "
     "accept end end",
     kTest, "accept"},
    {"TestsInARow",
     "if conn.ip == 'a' then drop end if conn.ip == 'b' then drop end if conn.ip == '10.0.0.1' "
     "then accept end drop",
     kTest, "both"},
    {"TestOfGlobalRecord",
     "if other.ip == '10.9.9.9' then accept else drop end",
     kTest,
     "accept",
     {},
     {{"other", OtherConnV()}}},
    {"TestOfUnknownMemberIsNil", "if conn.address == '10.0.0.1' then drop else accept end", kTest,
     "accept"},
    {"TestOfTextIsNil", "t = '10.0.0.1' if t.ip == '10.0.0.1' then drop else accept end", kTest,
     "accept"},
    {"TestAfterConnReplaced", "conn = 'x' if conn.ip == '10.0.0.1' then drop else accept end",
     kTest, "accept"},
    {"MemberStored", "x = conn.port if x > 8000 then accept end", kMember, "accept"},
    {"MemberOrdered", "if conn.port > 1024 then accept else drop end", kMember, "accept"},
    {"MemberLeftOnStack", "conn.ip conn.port", kMember, "none", {"text:10.0.0.1", "int:8080"}},
    {"MemberAdded",
     "x = conn.port + 1 if x == '8081' then drop else if x > 8080 then accept end end", kMember,
     "accept"},
    {"MemberThenFault", "if conn.port > 'high' then accept end", kMember,
     "VM Panic: OP_GT: cannot compare integer with text that is not a number"},
    {"TestThenFault", "if conn.ip == '10.0.0.1' then accept end if conn.port then drop end", kTest,
     "VM Panic: OP_JUMP_IF_FALSE: expected boolean, got integer"},
    {"InHeld", "if conn.ip in '10.0.0.0/8' then accept else drop end", kInJump, "accept"},
    {"InNotHeld", "if conn.ip in '192.168.0.0/16, ::1' then accept else drop end", kInJump, "drop"},
    {"InPortSet", "if conn.port in '22, 8000-8100' then drop end accept", kInJump, "both"},
    {"InResultKept", "x = conn.ip in '10.0.0.1' if x then accept end", kIn, "accept"},
    {"InLeftOnStack",
     "conn.port in '8080' conn.ip in '8080'",
     kIn,
     "none",
     {"bool:true", "bool:false"}},
    {"InOfGlobalRecord",
     "if other.ip in '10.9.9.0/24' then accept else drop end",
     kInJump,
     "accept",
     {},
     {{"other", OtherConnV()}}},
    {"InAfterConnReplaced", "conn = 'x' if conn.ip in '10.0.0.1' then drop else accept end",
     kInJump, "accept"},
    {"InOfUnknownMember", "if conn.address in '10.0.0.1' then drop else accept end", kInJump,
     "accept"},
};
// The prefix "Scripts" is also used for ListenerBodies, and the suite name keeps the two apart.
// Each entry runs the fused and the plain form within one test, so a failure is told apart by the
// trace and not by the test's name.
INSTANTIATE_TEST_SUITE_P(Scripts, Fusion, ::testing::ValuesIn(kFusionCases), caseName<FusionCase>);

}  // namespace
}  // namespace qel::runtime
