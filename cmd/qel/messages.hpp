// Every message the command line prints or logs, built in one place. Each
// gives one line without its line feed. Text that comes from a script or the
// command line is quoted with its control characters escaped (\xNN), so a
// policy cannot write terminal sequences or fake lines into the console or
// the journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "checker/checker.hpp"
#include "policy/loader.hpp"

namespace qel::cmd::messages {

// The two usage lines (joined by a line feed), for a command line without a command.
inline constexpr std::string_view kUsage =
    "Usage: qel <command> <file>\nCommands: run, compile, exec, disasm, lsp";
// `qel --help`: the usage, one line per command, the options.
inline constexpr std::string_view kHelp =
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
    "The manual: qel(1); the policy language: qel-policy(5).";
// `qel --version`: "qel X.Y.Z", the project's version.
std::string Version();
inline constexpr std::string_view kMissingFile = "Error: Missing file argument";
std::string UnknownCommand(std::string_view word);
inline constexpr std::string_view kCompileNotSupported =
    "Compilation to .qbc not fully implemented in this demo";
inline constexpr std::string_view kExecNotSupported =
    "Executing .qbc not fully implemented in this demo";

// `reason` is "<path>: <what the system said>".
std::string ErrorReadingFile(std::string_view reason);
// "Parse Error: ...", "Compile Error in listener <name>: ..." or "Set Error
// in global <name>: ...".
std::string LoadFailed(const policy::LoadError& error);
std::string ParseFailed(std::string_view parseErrorText);
std::string CompileFailed(std::string_view listener, std::string_view compileErrorText);
std::string SetFailed(std::string_view global, std::string_view reason);
// "Set Error in @proxy: ..." and "Directive Error in @reuseport: ...".
std::string DirectiveSetFailed(std::string_view directive, std::string_view reason);
std::string DirectiveFailed(std::string_view directive, std::string_view reason);
std::string BackendError(std::string_view reason);
std::string FatalError(std::string_view what);
inline constexpr std::string_view kOutOfMemory = "Fatal error: out of memory";

// `qel check`, and logged by `qel run` at start-up and at every reload: one
// finding as "PATH:LINE:COL: warning|error: message [code]", and the last line
// of `qel check`.
std::string Finding(std::string_view path, const checker::Finding& finding,
                    const checker::LineIndex& lines);
std::string CheckSummary(std::string_view path, std::size_t errors, std::size_t warnings);
// `qel check --reload`: an error of the whole file, "PATH: error: what".
std::string FileError(std::string_view path, std::string_view what);
inline constexpr std::string_view kCheckUsage = "Usage: qel check [--strict] [--reload] <file>";

// `qel fmt`.
inline constexpr std::string_view kFmtUsage = "Usage: qel fmt [--check] <file>";
// `reason` is what the system said.
std::string ErrorWritingOutput(std::string_view reason);

// Logged while serving when a listener's fault drops a connection, at most
// once a second per listener: "Listener NAME faulted at line LINE: FAULT",
// without " at line LINE" when `line` is 0 (not known). `held` counts its
// faults since its last such line that were not logged.
std::string ListenerFaulted(std::string_view listener, std::uint32_t line, std::string_view fault,
                            std::uint64_t held);

// Logged when a reload is asked for.
inline constexpr std::string_view kNotReloaded =
    "Policy not reloaded: the running policy stays in force";
inline constexpr std::string_view kReloadWithoutListeners =
    "Reload refused: the new policy has no listener, so every peer would be accepted";
// The same under `@default drop`.
inline constexpr std::string_view kReloadWithoutListenersDropping =
    "Reload refused: the new policy has no listener, so every peer would be dropped";
std::string Reloaded(std::size_t listeners);
// Logged for each set read from a file, named by its global, at start-up
// ("Set blocked: 24311 entries") and at every reload ("Set blocked: 24311
// entries (was 24309)"; `was` is empty for a set the running policy did not
// read from a file).
std::string SetEntries(std::string_view global, std::size_t entries,
                       std::optional<std::size_t> was = std::nullopt);
// A reload refused because a set's file is blank (an emptied file), when
// the running set holds `had` entries (empty: not known).
std::string BlankSetFileRefused(std::string_view global, std::string_view path,
                                std::optional<std::size_t> had);
// The service manager's status line while serving what started.
std::string Serving(std::size_t listeners, std::string_view path);
std::string ListenNeedsRestart(std::string_view wanted, std::string_view serving);
// `serving`: the addresses and ports listened on, "127.0.0.1:9000, [::1]:9000".
std::string ListenBindsNeedRestart(std::string_view wanted, std::string_view serving);
std::string TypeNeedsRestart(std::string_view wanted, std::string_view serving);
std::string ReusePortNeedsRestart(bool wanted, bool serving);
std::string LogNeedsRestart(runtime::LogForm wanted, runtime::LogForm serving);
// `wanted` and `serving` as "127.0.0.1:9109", empty for none.
std::string MetricsNeedsRestart(std::string_view wanted, std::string_view serving);

// With @metrics: logged once the metrics are served (`where` as
// "127.0.0.1:9109"), and the start-up error when they cannot be.
std::string ServingMetrics(std::string_view where);
std::string MetricsError(std::string_view reason);

// Logged while serving when a connection that must begin with a PROXY
// header is dropped without being judged (`peer` is the real peer), at most
// a few lines a second: `held` counts the refusals not logged since the last
// line.
std::string ProxyRefused(std::string_view peer, std::string_view why, std::uint64_t held);
// A connect to an upstream failed (the next is tried): "Upstream
// 127.0.0.1:5432 could not be connected to: refused", with `held` failures
// of that upstream not reported since, when there were any.
std::string UpstreamFailed(std::string_view upstream, std::string_view reason, std::uint64_t held);

// Logged at start-up when @reuseport is on and the kernel would reset the
// connections waiting in this process's accept queue when it stops.
std::string MigrateRequestsOff(std::string_view setting);

// Start-up errors of `qel run` for the environment's QEL_IO: a value that
// is neither "classic" nor "uring", and "uring" where no ring can serve.
std::string IoPathUnknown(std::string_view value);
std::string UringUnavailable(std::string_view why);

}  // namespace qel::cmd::messages
