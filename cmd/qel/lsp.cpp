// `qel lsp`: the language server over standard input and output.
#include <signal.h>

#include "cmd/qel/commands.hpp"
#include "lsp/server.hpp"

namespace qel::cmd {

int lsp() {
  // An editor that closes its end must not end the server by a signal: the
  // write fails instead, and the server ends when its input does.
  signal(SIGPIPE, SIG_IGN);
  // "exit" ends serving, and its status is the process's: the server never
  // ends the process itself.
  return lsp::NewServer().Start();
}

}  // namespace qel::cmd
