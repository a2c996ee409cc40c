// The commands of the qel executable, one function each. Each returns the
// process's exit status: 0 when the command completes, 1 on any failure (after
// printing its message to standard output).
#pragma once

#include <signal.h>

#include <string>

namespace qel::cmd {

// Serves the script's policy on its TCP port until stopped by a signal. The
// caller has blocked the signals of ServerSignals on every thread.
int run(const std::string& path);
// The signals that steer a running server: SIGTERM, SIGINT (stop), SIGHUP (reload).
void ServerSignals(sigset_t& set);
// Prints the bytecode listing of every listener of the script.
int disasm(const std::string& path);
// Prints what the checker finds in the script, one line each, then the counts.
// 0 when nothing is an error (with `strict`, nothing at all), 1 otherwise or
// when the file cannot be read. With `reload`, what would make a running
// server refuse to reload the file is an error too (one more line).
int check(const std::string& path, bool strict, bool reload);
// Prints the script laid out the house way (format::Format) and gives 0;
// with `check`, prints nothing and gives 1 when that would change the file, 0
// when not. A script that does not parse: its parse error as `check` reports
// it, on standard error, and 1; so for a file that cannot be read.
int fmt(const std::string& path, bool check);
// Runs the language server over standard input and output until input ends.
int lsp();
// Bytecode files are not supported: each prints its fixed line; the path is not used.
int compileToFile(const std::string& path);
int execFile(const std::string& path);

}  // namespace qel::cmd
