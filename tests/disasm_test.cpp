// `qel disasm`, run end to end: exact standard output and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "tests/support/process.hpp"

namespace qel::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sourcePath(const std::string& relative) {
  return std::string(QEL_SOURCE_DIR) + "/" + relative;
}

struct DisasmCase {
  const char* name;
  std::string script;
  std::string out;
  int status;
};

void PrintTo(const DisasmCase& c, std::ostream* os) { *os << c.name; }

class Disasm : public ::testing::TestWithParam<DisasmCase> {};

TEST_P(Disasm, PrintsListingsOrError) {
  const DisasmCase& c = GetParam();
  TempFile file(c.script);
  ProcessResult r = runQel({"disasm", file.path()});
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, Disasm,
    ::testing::Values(
        DisasmCase{"EmptyFile", "", "", 0},
        DisasmCase{"DirectivesAndGlobalsOnly",
                   "@listen 9000\n@type web\nglobal seen = new List()\nglobal limit = 10\n", "", 0},
        // Globals are parsed but never compiled here, so "-" in one is no error.
        DisasmCase{"GlobalThatWouldNotCompile",
                   "global port = 8080 - 1\nlistener Open(conn) { accept }\n",
                   "== Open ==\n0000 OP_ACCEPT\n0001 OP_RETURN\n", 0},
        DisasmCase{"EmptyListenerBody", "listener Idle(conn) {\n}\n",
                   "== Idle ==\n0000 OP_RETURN\n", 0},
        DisasmCase{
            "ListingsFollowEachOther", "listener A(conn) { accept }\nlistener B(conn) { drop }\n",
            "== A ==\n0000 OP_ACCEPT\n0001 OP_RETURN\n== B ==\n0000 OP_DROP\n0001 OP_RETURN\n", 0},
        // The first listing stays; the listener after the failing one is never listed.
        DisasmCase{"SecondListenerUsesMinus",
                   "listener First(conn) {\n  accept\n}\n"
                   "listener Second(conn) {\n  x = conn.port - 1\n}\n"
                   "listener Third(conn) {\n  drop\n}\n",
                   "== First ==\n0000 OP_ACCEPT\n0001 OP_RETURN\n"
                   "Compile Error in listener Second: unknown binary op -\n",
                   1},
        DisasmCase{"FirstListenerFails", "listener Calc(conn) { x = a * b }\n",
                   "Compile Error in listener Calc: unknown binary op *\n", 1},
        DisasmCase{
            "ParseError", "listener L(conn) {\n  if conn.ip == '1' accept\n}\n",
            "Parse Error: ParseError: expected value 'then', got 'accept' at line 2, col 21\n", 1},
        DisasmCase{
            "ParseErrorPastTheEnd", "listener L(conn) {\n  accept\n",
            "Parse Error: ParseError: expected type P_BRACKET_CLOSE, got '' at line 0, col 0\n", 1},
        // A parse error anywhere stops everything: no listing is printed.
        DisasmCase{"ParseErrorAfterGoodListener",
                   "listener A(conn) { accept }\nlistener B(conn) {\n  if conn.ip.x == 22 then "
                   "drop end\n}\n",
                   "Parse Error: ParseError: invalid object for member access at line 3, col 13\n",
                   1}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(DisasmFiles, MissingFile) {
  ProcessResult r = runQel({"disasm", "/no/such/file.qel"});
  EXPECT_EQ(r.out, "Error reading file: /no/such/file.qel: No such file or directory\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1);
}

TEST(DisasmFiles, DirectoryIsNotAReadableScript) {
  TempFile file("");
  const std::string dir = std::filesystem::path(file.path()).parent_path().string();
  ProcessResult r = runQel({"disasm", dir});
  EXPECT_EQ(r.out, "Error reading file: " + dir + ": Is a directory\n");
  EXPECT_EQ(r.exitStatus, 1);
}

TEST(DisasmFiles, AdminPolicy) {
  ProcessResult r = runQel({"disasm", sourcePath("tests/golden/admin_policy.qel")});
  EXPECT_EQ(r.out, readFile(sourcePath("tests/golden/admin_policy.disasm")));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(DisasmFiles, AllowListExample) {
  ProcessResult r = runQel({"disasm", sourcePath("examples/allow-list.qel")});
  EXPECT_EQ(r.out, readFile(sourcePath("tests/golden/allow_list.disasm")));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// Listings of scripts written before brackets, `not` and members past the
// first operand, as `qel disasm` printed them then: the extension leaves
// every one byte for byte.
TEST(DisasmFiles, ListingsBeforeTheExtension) {
  std::string out;
  for (const char* seed : {"mixed", "operated", "port-rule", "record-peers", "sets", "doubling"}) {
    const std::string path = sourcePath("fuzz/seeds/frontend/" + std::string(seed) + ".qel");
    ProcessResult r = runQel({"disasm", path});
    EXPECT_EQ(r.err, "") << seed;
    EXPECT_EQ(r.exitStatus, 0) << seed;
    out += "## " + std::string(seed) + "\n" + r.out;
  }
  EXPECT_EQ(out, readFile(sourcePath("tests/golden/seeds.disasm")));
}

// The command line keeps the parser's nesting bound: ten thousand nested
// if-statements list, one more stops with the bound's error.
TEST(DisasmFiles, NestingBound) {
  auto script = [](int depth) {
    std::string s = "listener Deep(conn) {\n";
    for (int i = 0; i < depth; ++i) s += "if a then\n";
    s += "accept\n";
    for (int i = 0; i < depth; ++i) s += "end\n";
    return s + "}\n";
  };
  TempFile deepest(script(10000));
  ProcessResult r = runQel({"disasm", deepest.path()});
  EXPECT_EQ(r.exitStatus, 0);
  // Under the header line: three instructions per if (the condition, the jump
  // past the consequence, the jump past the empty alternative), the accept
  // and the return.
  const std::string head = "== Deep ==\n0000 OP_LOAD_VAR      a\n0001 OP_JUMP_IF_FALSE 30001\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 3 * 10000 + 2);
  EXPECT_TRUE(r.out.ends_with("\n30000 OP_JUMP          30001\n30001 OP_RETURN\n"));
  TempFile tooDeep(script(10001));
  r = runQel({"disasm", tooDeep.path()});
  EXPECT_EQ(r.out, "Parse Error: ParseError: nesting too deep at line 10002, col 1\n");
  EXPECT_EQ(r.exitStatus, 1);
}

}  // namespace
}  // namespace qel::testing
