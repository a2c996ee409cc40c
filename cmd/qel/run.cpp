// `run`: not built yet.
#include <cstdio>

#include "cmd/qel/commands.hpp"

namespace qel::cmd {

int run(const std::string&) {
  std::fputs("qel: the run command is not available in this build yet\n", stdout);
  return 1;
}

}  // namespace qel::cmd
