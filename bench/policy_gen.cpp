#include "bench/policy_gen.hpp"

#include <random>

namespace qel::bench {
namespace {

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string policy(std::size_t targetBytes) {
    out_ += "// Generated policy for benchmarks.\n@listen 8080\n@type \"edge\"\n\n";
    out_ += "global blocked = new List()\nglobal seen = new List()\nglobal limit = 1024\n\n";
    for (int n = 0; out_.size() < targetBytes; ++n) listener(n);
    return std::move(out_);
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string ip() {
    return std::to_string(10 + pick(200)) + "." + std::to_string(pick(256)) + "." +
           std::to_string(pick(256)) + "." + std::to_string(1 + pick(254));
  }

  std::string condition() {
    switch (pick(6)) {
      case 0: return "conn.ip == '" + ip() + "'";
      case 1: return "conn.port == " + std::to_string(1 + pick(65535));
      case 2: return "conn.protocol != \"edge\"";
      case 3: return "conn.country == 'US' and trusted";
      case 4: return "conn.hostname == \"host-" + std::to_string(pick(1000)) + ".example\"";
      default: return "verdict == 'deny'";
    }
  }

  void action(const std::string& indent) {
    switch (pick(6)) {
      case 0: out_ += indent + "drop\n"; break;
      case 1: out_ += indent + "accept\n"; break;
      case 2: out_ += indent + "seen append conn.ip\n"; break;
      case 3: out_ += indent + "verdict = 'deny'\n"; break;
      case 4: out_ += indent + "blocked remove conn.ip\n"; break;
      default: out_ += indent + "trusted = true\n"; break;
    }
  }

  void listener(int n) {
    out_ += "// Listener " + std::to_string(n) + ": checks a few peers.\n";
    out_ += "listener Rule" + std::to_string(n) + "(conn) {\n";
    out_ += "  trusted = false\n";
    const int branches = 2 + pick(6);
    for (int b = 0; b < branches; ++b) {
      out_ += b == 0 ? "  if " : "  else if ";
      out_ += condition() + " then\n";
      if (pick(4) == 0) out_ += "    // note on this branch\n";
      action("    ");
      if (pick(3) == 0) action("    ");
    }
    out_ += "  else\n";
    action("    ");
    out_ += "  end\n}\n\n";
  }

  std::mt19937 rng_;
  std::string out_;
};

}  // namespace

std::string generatePolicy(std::size_t targetBytes, std::uint32_t seed) {
  return Generator(seed).policy(targetBytes);
}

}  // namespace qel::bench
