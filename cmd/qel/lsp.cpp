// `qel lsp`: the language server over standard input and output.
#include "cmd/qel/commands.hpp"
#include "lsp/server.hpp"

namespace qel::cmd {

int lsp() {
  lsp::NewServer().Start();
  return 0;
}

}  // namespace qel::cmd
