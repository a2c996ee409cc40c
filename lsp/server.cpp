// The server over the process's standard streams.
#include "lsp/server.hpp"

#include <unistd.h>

namespace qel::lsp {

Server NewServer() {
  static FdInput in(STDIN_FILENO);
  static FdOutput out(STDOUT_FILENO);
  return Server(in, out);
}

}  // namespace qel::lsp
