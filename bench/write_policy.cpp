// Writes a generated policy to standard output, for running the command line
// on one by hand:
//   write_policy BYTES [SEED] > big.qel
//   /usr/bin/time -v qel disasm big.qel > /dev/null
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/policy_gen.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: write_policy BYTES [SEED]\n", stderr);
    return 2;
  }
  const auto bytes = std::strtoull(argv[1], nullptr, 10);
  const auto seed = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 1;
  const std::string text = qel::bench::generatePolicy(bytes, static_cast<std::uint32_t>(seed));
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
