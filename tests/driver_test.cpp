// The qel command line, run end to end as a user runs it.
#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/process.hpp"

namespace qel::testing {
namespace {

struct DriverCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int status;
};

const char kUsage[] = "Usage: qel <command> <file>\nCommands: run, compile, exec, disasm, lsp\n";
const char kCompileLine[] = "Compilation to .qbc not fully implemented in this demo\n";
const char kExecLine[] = "Executing .qbc not fully implemented in this demo\n";

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class DriverTest : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DriverTest, PrintsExactLinesAndStatus) {
  const DriverCase& c = GetParam();
  ProcessResult r = runQel(c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, DriverTest,
    ::testing::Values(
        DriverCase{"NoArguments", {}, kUsage, 1},
        DriverCase{"RunWithoutFile", {"run"}, "Error: Missing file argument\n", 1},
        DriverCase{"DisasmWithoutFile", {"disasm"}, "Error: Missing file argument\n", 1},
        // The file is required before the word is checked.
        DriverCase{"UnknownWithoutFile", {"frobnicate"}, "Error: Missing file argument\n", 1},
        DriverCase{"UnknownWithFile", {"frobnicate", "x.qel"}, "Unknown command: frobnicate\n", 1},
        DriverCase{"WordsAreCaseSensitive", {"RUN", "x.qel"}, "Unknown command: RUN\n", 1},
        DriverCase{"LspInCapitals", {"LSP"}, "Error: Missing file argument\n", 1},
        DriverCase{"EmptyWord", {"", "x.qel"}, "Unknown command: \n", 1},
        // compile and exec never look at the file.
        DriverCase{"CompileMissingFile", {"compile", "/no/such/file.qel"}, kCompileLine, 0},
        DriverCase{"ExecMissingFile", {"exec", "/no/such/file.qel"}, kExecLine, 0},
        DriverCase{"ExtraArgumentsIgnored", {"compile", "a.qel", "b", "--c"}, kCompileLine, 0},
        DriverCase{"ExtraArgumentsIgnoredOnUnknown", {"nope", "a.qel", "b"},
                   "Unknown command: nope\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::testing
