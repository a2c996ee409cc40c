// `disasm`: not built yet.
#include <cstdio>

#include "cmd/qel/commands.hpp"

namespace qel::cmd {

int disasm(const std::string&) {
  std::fputs("qel: the disasm command is not available in this build yet\n", stdout);
  return 1;
}

}  // namespace qel::cmd
