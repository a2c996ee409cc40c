// `lsp`: not built yet.
#include <cstdio>

#include "cmd/qel/commands.hpp"

namespace qel::cmd {

int lsp() {
  std::fputs("qel: the lsp command is not available in this build yet\n", stdout);
  return 1;
}

}  // namespace qel::cmd
