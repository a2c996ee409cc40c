// qel's language server: the transport (transport.hpp) serving qel's methods
// (handler.hpp). `qel lsp` runs NewServer().Start().
#pragma once

#include "lsp/handler.hpp"
#include "lsp/transport.hpp"

namespace qel::lsp {

class Server {
 public:
  // Reads `in` and writes `out`; both must outlive it.
  Server(Input& in, Output& out) : transport_(in, out) {}

  // Serves messages until the input ends, cannot be read any more, or an
  // "exit" ends serving; returns the status to exit with (Transport::Run).
  // Documents stay open across calls.
  int Start() { return transport_.Run(methods_); }

 private:
  Transport transport_;
  Methods methods_;
};

// A server over standard input and standard output.
Server NewServer();

}  // namespace qel::lsp
