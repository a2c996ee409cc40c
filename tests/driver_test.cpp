// The qel command line, run end to end as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>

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
const char kHelp[] =
    "Usage: qel <command> [option] <file>\n"
    "       qel --version | --help\n"
    "\n"
    "Commands:\n"
    "  run FILE               serve the policy's TCP port (SIGHUP: reload it)\n"
    "  check [option] FILE    find what parses but does not do what it says\n"
    "  fmt [--check] FILE     print the policy laid out the house way\n"
    "  disasm FILE            print every listener's bytecode listing\n"
    "  lsp                    language server for editors, on standard input/output\n"
    "  compile|exec FILE      bytecode files are not supported; prints one line\n"
    "\n"
    "Options:\n"
    "  --strict               check: warnings fail the check too (status 1)\n"
    "  --reload               check: fail too where a running server would refuse to reload it\n"
    "  --check                fmt: print nothing; status 1 if the file would change\n"
    "  --version              print the version and exit\n"
    "  --help                 print this help and exit\n"
    "\n"
    "The manual: qel(1); the policy language: qel-policy(5).\n";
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
        // The version is the project's, as CMake names it.
        DriverCase{"Version", {"--version"}, "qel " QEL_VERSION "\n", 0},
        DriverCase{"Help", {"--help"}, kHelp, 0},
        // Like a command word: what follows is ignored.
        DriverCase{"VersionBeforeAFile", {"--version", "x.qel"}, "qel " QEL_VERSION "\n", 0},
        DriverCase{"HelpBeforeACommand", {"--help", "run"}, kHelp, 0},
        // Any other option is an unknown word, as before.
        DriverCase{"ShortOptionWithoutFile", {"-h"}, "Error: Missing file argument\n", 1},
        DriverCase{"OptionsAreCaseSensitive", {"--HELP", "x.qel"}, "Unknown command: --HELP\n", 1},
        DriverCase{"OptionAfterACommand",
                   {"run", "--help"},
                   "Error reading file: --help: No such file or directory\n",
                   1},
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
        DriverCase{"ExtraArgumentsIgnoredOnUnknown",
                   {"nope", "a.qel", "b"},
                   "Unknown command: nope\n",
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// Every command `qel --help` lists is one the command line knows.
TEST(DriverHelp, ListsOnlyCommandsThatExist) {
  const ProcessResult help = runQel({"--help"});
  std::istringstream lines(help.out);
  std::string line;
  while (std::getline(lines, line) && line != "Commands:") {
  }
  std::vector<std::string> words;
  while (std::getline(lines, line) && line.starts_with("  ")) {
    std::istringstream(line) >> line;
    for (std::size_t start = 0, bar; start <= line.size(); start = bar + 1) {
      bar = std::min(line.find('|', start), line.size());
      words.push_back(line.substr(start, bar - start));
    }
  }
  ASSERT_FALSE(words.empty()) << help.out;
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    const ProcessResult r = runQel({word, "/no/such/file.qel"});
    EXPECT_EQ(r.out.find("Unknown command"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Usage"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qel::testing

namespace qel::testing {
namespace {

// A script too big for the memory the process may use ends with one line and
// status 1, not a crash.
TEST(DriverLimits, OutOfMemoryIsReportedNotCrashed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  std::string script;
  while (script.size() < (32u << 20)) script += "global a = b + c + d + e + f + g + h + i\n";
  TempFile file(script);
  ProcessResult r =
      runProcess({"/usr/bin/prlimit", "--as=268435456", "--", QEL_BINARY, "disasm", file.path()});
  EXPECT_EQ(r.out, "Fatal error: out of memory\n");
  EXPECT_EQ(r.exitStatus, 1);
#endif
}

}  // namespace
}  // namespace qel::testing

namespace qel::testing {
namespace {

// Messages that quote a script or the command line write control characters
// as \xNN, so that no policy can send terminal sequences or fake lines to
// the console; printable text, non-ASCII included, stays as it is.
TEST(DriverMessages, ControlCharactersAreEscaped) {
  struct Row {
    const char* name;
    std::string script;             // empty: none
    std::vector<std::string> args;  // "FILE" stands for the script's path
    std::string out;
  };
  const std::string parse = "Parse Error: ParseError: unexpected token ";
  const Row rows[] = {
      {"Escape", "\x1b[2J", {"disasm", "FILE"}, parse + "'\\x1b' [] at line 1, col 1\n"},
      {"Delete", "\x7f", {"run", "FILE"}, parse + "'\\x7f' [] at line 1, col 1\n"},
      {"C1ControlAsInvalidByte",
       "\x9b",
       {"disasm", "FILE"},
       parse + "'\\xc2\\x9b' [] at line 1, col 1\n"},
      {"LineFeedInAString",
       "'a\nPolicy reloaded: 99 listeners'",
       {"run", "FILE"},
       parse + "''a\\x0aPolicy reloaded: 99 listeners'' [STRING VALUE PRIMITIVE EXPR] at line 1, "
               "col 1\n"},
      {"PrintableNonAsciiKept",
       "'caf\xc3\xa9'",
       {"disasm", "FILE"},
       parse + "''caf\xc3\xa9'' [STRING VALUE PRIMITIVE EXPR] at line 1, col 1\n"},
      {"CommandWord", "", {"\x1b]0;owned\x07", "x.qel"}, "Unknown command: \\x1b]0;owned\\x07\n"},
      {"FilePath",
       "",
       {"disasm", "/no/such\ndir"},
       "Error reading file: /no/such\\x0adir: No such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<TempFile> file;
    if (!row.script.empty()) file.emplace(row.script);
    std::vector<std::string> args = row.args;
    for (auto& a : args) {
      if (a == "FILE") a = file->path();
    }
    const ProcessResult r = runQel(args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.exitStatus, 1);
  }
}

// Every example policy compiles: `disasm` lists it without an error.
TEST(Examples, EveryExampleCompiles) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QEL_SOURCE_DIR "/examples")) {
    if (entry.path().extension() != ".qel") continue;
    ++seen;
    ProcessResult r = runQel({"disasm", entry.path().string()});
    EXPECT_EQ(r.exitStatus, 0) << entry.path() << "\n" << r.out;
    EXPECT_EQ(r.out.rfind("== ", 0), 0u) << entry.path() << "\n" << r.out;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace qel::testing

namespace qel::testing {
namespace {

// `qel check`: one line per finding in the form problem matchers read, the
// counts last, and a status that says whether the policy may be served.
TEST(CheckCommand, FindingsCountsAndStatus) {
  const struct {
    const char* name;
    const char* policy;
    std::vector<std::string> options;
    std::vector<std::string> lines;  // after the file's path
    int status;
  } cases[] = {
      {"Clean", "listener A(conn) { drop }\n", {}, {": 0 errors, 0 warnings"}, 0},
      // A misspelt keyword is an error; a policy that decides nothing, a warning.
      {"MisspeltKeyword",
       "listener A(conn) {\n  dorp\n}\n",
       {},
       {":1:10: warning: no listener ever runs `accept` or `drop`, so every peer is accepted by "
        "default [no-decision]",
        ":2:3: error: `dorp` stands alone and does nothing: it decides nothing; did you mean "
        "`drop`? [no-effect]",
        ": 1 error, 1 warning"},
       1},
      {"Warning",
       "listener A(conn) { if conn.country == 'DE' then drop end }\n",
       {},
       {":1:23: warning: `conn.country` is always \"US\" in this version: this rule gives every "
        "peer the same answer [fixed-field]",
        ": 0 errors, 1 warning"},
       0},
      {"WarningStrict",
       "listener A(conn) { if conn.country == 'DE' then drop end }\n",
       {"--strict"},
       {":1:23: warning: `conn.country` is always \"US\" in this version: this rule gives every "
        "peer the same answer [fixed-field]",
        ": 0 errors, 1 warning"},
       1},
      {"ErrorThatServes",
       "listener A(conn) { if conn.port == 22 then drop end }\n",
       {},
       {":1:23: error: `conn.port` is a number and `22` is text, so `==` never holds; test it "
        "with `conn.port in '22'` [number-vs-text]",
        ": 1 error, 0 warnings"},
       1},
      {"Error",
       "listener A(conn) { x = conn.port - 1 drop }\n",
       {},
       {":1:34: error: `-` parses but does not compile, so `qel run` refuses this policy; the "
        "operators that run are == != < <= > >= + in and or [unsupported-operator]",
        ": 1 error, 0 warnings"},
       1},
      {"ParseError",
       "listener A(conn) {\n  x = }\n",
       {},
       {":2:7: error: expected a value, a name or `new`, found `}` [parse-error]",
        ": 1 error, 0 warnings"},
       1},
      // Before a reload: what a running server would refuse fails the check.
      {"ReloadClean", "listener A(conn) { drop }\n", {"--reload"}, {": 0 errors, 0 warnings"}, 0},
      {"ReloadWithoutListener",
       "@listen 9000\n",
       {"--reload"},
       {":1:1: error: the policy has no listener, so every peer is accepted by default "
        "[no-decision]",
        ": error: Reload refused: the new policy has no listener, so every peer would be accepted",
        ": 2 errors, 0 warnings"},
       1},
      {"ReloadWithoutListenerDropping",
       "@default drop\n",
       {"--reload"},
       {":1:1: error: the policy has no listener, so every peer is dropped by default "
        "[no-decision]",
        ": error: Reload refused: the new policy has no listener, so every peer would be dropped",
        ": 2 errors, 0 warnings"},
       1},
      {"ReloadStrict",
       "listener A(conn) { if conn.country == 'DE' then drop end }\n",
       {"--reload", "--strict"},
       {":1:23: warning: `conn.country` is always \"US\" in this version: this rule gives every "
        "peer the same answer [fixed-field]",
        ": 0 errors, 1 warning"},
       1},
  };
  for (const auto& c : cases) {
    TempFile file(c.policy);
    std::vector<std::string> args{"check"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(file.path());
    const ProcessResult r = runQel(args);
    std::string want;
    for (const std::string& l : c.lines) want += file.path() + l + "\n";
    EXPECT_EQ(r.out, want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.exitStatus, c.status) << c.name;
  }
}

// `qel check` reads the set files a policy names, as `qel run` would: every
// malformed line named in one `set-file` error, and entries that hold a whole
// family (in a file or a literal) as warnings.
TEST(CheckCommand, ReadsSetFilesAsTheServerWould) {
  const std::string policy =
      "global blocked = new AddressSet('blocked.txt')\n"
      "listener A(conn) {\n"
      "  if conn.ip in blocked then drop end\n"
      "  if conn.ip in '10.0.0.0/8, ::/0' then accept else drop end\n"
      "}\n";
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> lines;  // after the policy's path; BLOCKED: the set file's
    int status;
  } cases[] = {
      {"Reads",
       "; DROP\n1.10.16.0/20 ; SBL256894\nadd b 192.0.2.1-192.0.2.9 timeout 0\n",
       {":4:30: warning: '::/0' holds every address, IPv4 and IPv6, so `in` holds for every "
        "peer [set-whole-family]",
        ": 0 errors, 1 warning"},
       0},
      {"MalformedLines",
       "10.0.0.1\n10.0.0.300\n1.2.3.4-1.2.3.0\n",
       {":1:18: error: BLOCKED: line 2: '10.0.0.300' is not an address or prefix; line 3: "
        "'1.2.3.4-1.2.3.0' is not a range: it ends before it starts (a set file holds one "
        "address, prefix or range per line; `#` or `;` starts a comment), so `qel run` will not "
        "start [set-file]",
        ":4:30: warning: '::/0' holds every address, IPv4 and IPv6, so `in` holds for every "
        "peer [set-whole-family]",
        ": 1 error, 1 warning"},
       1},
      {"WholeFamily",
       "192.0.2.1\n0.0.0.0/0 # by mistake\n::ffff:0:0/96\n",
       {":1:18: warning: BLOCKED: line 2: '0.0.0.0/0' holds every IPv4 address; line 3: "
        "'::ffff:0:0/96' holds every IPv4 address, so `in blocked` holds for every IPv4 peer "
        "[set-whole-family]",
        ":4:30: warning: '::/0' holds every address, IPv4 and IPv6, so `in` holds for every "
        "peer [set-whole-family]",
        ": 0 errors, 2 warnings"},
       0},
  };
  for (const auto& c : cases) {
    TempFile file(policy);
    const std::string folder = file.path().substr(0, file.path().rfind('/'));
    std::ofstream(folder + "/blocked.txt", std::ios::binary) << c.file;
    const ProcessResult r = runQel({"check", file.path()});
    std::string want;
    for (std::string l : c.lines) {
      if (const auto at = l.find("BLOCKED"); at != std::string::npos) {
        l.replace(at, 7, folder + "/blocked.txt");
      }
      want += file.path() + l + "\n";
    }
    EXPECT_EQ(r.out, want) << c.name;
    EXPECT_EQ(r.exitStatus, c.status) << c.name;
    std::filesystem::remove(folder + "/blocked.txt");
  }
}

// Rules that can never be what was meant fail the check (status 1), each
// with its code at its place; the unit that checks before a start or a
// reload then refuses the policy.
TEST(CheckCommand, MistakesThatCannotBeMeantFail) {
  const struct {
    const char* name;
    const char* policy;
    const char* at;    // "LINE:COL" of the error
    const char* code;  // its code
  } cases[] = {
      {"MisspeltDrop", "listener A(conn) {\n  if conn.port > 1 then dorp end\n}\n", "2:25",
       "no-effect"},
      {"MisspeltAccept", "listener A(conn) {\n  acept\n  drop\n}\n", "2:3", "no-effect"},
      {"UnknownDirective", "@lisen 9000\nlistener A(conn) { drop }\n", "1:1", "unknown-directive"},
      {"UnknownMember", "listener A(conn) {\n  if conn.IP == '10.0.0.1' then drop end\n}\n", "2:6",
       "unknown-field"},
      {"PortAsText", "listener A(conn) {\n  if conn.port == '22' then drop end\n}\n", "2:6",
       "number-vs-text"},
      {"RangeAsAddress", "listener A(conn) {\n  if conn.ip == '10.0.0.0/8' then drop end\n}\n",
       "2:6", "address-form"},
      {"DefaultDeny", "@default deny\nlistener A(conn) { drop }\n", "1:10", "default-value"},
      {"UnboundSet",
       "global office = '10.0.0.0/8'\nlistener A(conn) {\n  if conn.ip in offce then drop end\n}\n",
       "3:17", "unbound-name"},
      {"EmptyPolicy", "", "1:1", "no-decision"},
      {"DirectivesOnly", "@listen 9000\n", "1:1", "no-decision"},
      {"LowerCaseList", "global seen = new list()\nlistener A(conn) { drop }\n", "1:15",
       "unknown-type"},
      {"TruthComparedWithFalse",
       "global allowed = '10.0.0.0/8'\n"
       "listener A(conn) {\n  if conn.ip in allowed == false then drop end\n}\n",
       "3:6", "truth-vs-text"},
      {"MissingEnd",
       "global office = '10.0.0.0/8'\n"
       "listener A(conn) {\n  if conn.ip in office then accept\n  drop\n}\n",
       "4:3", "accept-and-drop"},
      {"ReservedWordAsName", "global private = '10.0.0.0/8'\nlistener A(conn) { drop }\n", "1:8",
       "parse-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.policy);
    const ProcessResult r = runQel({"check", file.path()});
    const std::string begins = file.path() + ":" + c.at + ": error: ";
    const std::string ends = " [" + std::string(c.code) + "]";
    bool found = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      found = found || (line.starts_with(begins) && line.ends_with(ends));
    }
    EXPECT_TRUE(found) << r.out;
    EXPECT_EQ(r.exitStatus, 1) << r.out;
  }
}

// What the guide and the package ship as right is right: every example
// policy, the package's default policy and each complete policy the guide
// shows check with no error (the guide's one mistake on purpose aside).
TEST(CheckCommand, ShippedAndGuidePoliciesHaveNoError) {
  std::vector<std::filesystem::path> policies;
  for (const auto& e : std::filesystem::directory_iterator(QEL_SOURCE_DIR "/examples")) {
    if (e.path().extension() == ".qel") policies.push_back(e.path());
  }
  policies.push_back(QEL_SOURCE_DIR "/packaging/policy.qel");
  for (const auto& path : policies) {
    const ProcessResult r = runQel({"check", path.string()});
    EXPECT_TRUE(r.out.ends_with(": 0 errors, 0 warnings\n")) << r.out;
    EXPECT_EQ(r.exitStatus, 0) << path;
  }
  // The guide's blocks of policy text that are whole policies (a listener
  // in them); a block that shows a mistake says so in a comment.
  std::ifstream in(QEL_SOURCE_DIR "/docs/language.md");
  ASSERT_TRUE(in);
  int whole = 0;
  std::string line, block;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (!inBlock && line == "```qel") {
      inBlock = true;
      block.clear();
    } else if (inBlock && line == "```") {
      inBlock = false;
      if (block.find("listener ") == std::string::npos) continue;
      if (block.find("// a mistake") != std::string::npos) continue;
      ++whole;
      TempFile file(block);
      // A set file the block names is one address, beside it.
      const std::regex setFile(R"(AddressSet\('([^']+)'\))");
      for (std::sregex_iterator m(block.begin(), block.end(), setFile), end; m != end; ++m) {
        std::ofstream(std::filesystem::path(file.path()).parent_path() / (*m)[1].str())
            << "192.0.2.1\n";
      }
      const ProcessResult r = runQel({"check", file.path()});
      EXPECT_NE(r.out.find(": 0 errors, "), std::string::npos) << block << "\n" << r.out;
      EXPECT_EQ(r.exitStatus, 0) << block << "\n" << r.out;
    } else if (inBlock) {
      block += line + "\n";
    }
  }
  EXPECT_GT(whole, 0);
}

TEST(CheckCommand, UnreadableFileAndUsage) {
  ProcessResult r = runQel({"check", "/no/such/file.qel"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error reading file: /no/such/file.qel: No such file or directory\n");
  EXPECT_EQ(r.exitStatus, 1);

  r = runQel({"check"});
  EXPECT_EQ(r.err, "Usage: qel check [--strict] [--reload] <file>\n");
  EXPECT_EQ(r.exitStatus, 2);
}

}  // namespace
}  // namespace qel::testing

namespace qel::testing {
namespace {

// `qel fmt`: the formatted text on standard output; with --check, only the
// status says whether the file would change; a script that does not parse
// gets the parse error as `qel check` words it, on standard error.
TEST(FmtCommand, OutputAndStatus) {
  const std::string messy =
      "@listen  80\r\nlistener A ( conn ) {\r\n\tif conn.ip=='a' then drop end\r\n}";
  const std::string tidy = "@listen 80\nlistener A(conn) {\n  if conn.ip == 'a' then drop end\n}\n";
  const struct {
    const char* name;
    std::string policy;
    std::vector<std::string> args;  // "FILE" stands for the policy's path
    std::string out;
    std::string err;  // after the file's path, when it starts with ':'
    int status;
  } cases[] = {
      {"Formats", messy, {"fmt", "FILE"}, tidy, "", 0},
      {"Formatted", tidy, {"fmt", "FILE"}, tidy, "", 0},
      {"CheckWouldChange", messy, {"fmt", "--check", "FILE"}, "", "", 1},
      {"CheckFormatted", tidy, {"fmt", "FILE", "--check"}, "", "", 0},
      {"ParseError",
       "listener A(conn) {\n  x = }\n",
       {"fmt", "FILE"},
       "",
       ":2:7: error: expected a value, a name or `new`, found `}` [parse-error]\n",
       1},
      {"ParseErrorAtTheEnd",
       "listener A(conn) {\n",
       {"fmt", "--check", "FILE"},
       "",
       ":2:1: error: expected `}` to close the listener, found the end of the script "
       "[parse-error]\n",
       1},
      {"Unreadable",
       "",
       {"fmt", "/no/such/file.qel"},
       "",
       "Error reading file: /no/such/file.qel: No such file or directory\n",
       1},
      {"NoFile", "", {"fmt"}, "", "Usage: qel fmt [--check] <file>\n", 2},
      {"UnknownOption",
       tidy,
       {"fmt", "--diff", "FILE"},
       "",
       "Usage: qel fmt [--check] <file>\n",
       2},
      {"TwoFiles", tidy, {"fmt", "FILE", "FILE"}, "", "Usage: qel fmt [--check] <file>\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.policy);
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "FILE") a = file.path();
    }
    const ProcessResult r = runQel(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err.starts_with(":") ? file.path() + c.err : c.err);
    EXPECT_EQ(r.exitStatus, c.status);
  }
}

}  // namespace
}  // namespace qel::testing

namespace qel::testing {
namespace {

// Formatted text that cannot be written is not a success.
TEST(FmtCommand, OutputThatCannotBeWritten) {
  TempFile file("listener A(conn) { accept }\n");
  const ProcessResult r =
      runProcess({"/bin/sh", "-c", "exec \"$0\" fmt \"$1\" > /dev/full", QEL_BINARY, file.path()});
  EXPECT_EQ(r.err, "Error writing to standard output: No space left on device\n");
  EXPECT_EQ(r.exitStatus, 1);
}

}  // namespace
}  // namespace qel::testing
