/*
 * Builds policy source text for benchmarks by appending to one string until a size in bytes or
 * lines is reached. A Generator owns the random sequence: it writes a header, then whole listeners
 * made of random conditions and actions, in one of two dialects. generatePolicyOfLines reruns
 * generatePolicy with larger targets, then cuts and pads the result. generatePolicyWithoutMistakes
 * uses no randomness and repeats one fixed rule with varying numbers.
 */
#include "bench/policy_gen.hpp"

#include <algorithm>

#include <random>

namespace qel::bench {
namespace {

// Every rendering choice draws the same random numbers in both dialects, so
// the two programs have the same shape.
class Generator {
 public:
  Generator(std::uint32_t seed, Dialect d, std::string& out)
      : rng_(seed), lua_(d == Dialect::Lua), out_(out) {}

  // The target is tested only between listeners, so the text ends with a whole one and can
  // overshoot. It counts bytes as rendered, so with one seed the two dialects may stop after
  // different numbers of listeners.
  void policy(std::size_t targetBytes) {
    if (lua_) {
      out_ +=
          "-- Generated policy for benchmarks.\nlocal listen = 8080\nlocal label = \"edge\"\n\n";
      out_ += "blocked = {}\nseen = {}\nlimit = 1024\n\n";
    } else {
      out_ += "// Generated policy for benchmarks.\n@listen 8080\n@type \"edge\"\n\n";
      out_ += "global blocked = new List()\nglobal seen = new List()\nglobal limit = 1024\n\n";
    }
    for (int n = 0; out_.size() < targetBytes; ++n) listener(n);
  }

 private:
  // Takes one number from rng_ per call; n must be above 0. Adding, dropping or reordering a call
  // changes the text generated after it.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  const char* comment() const { return lua_ ? "--" : "//"; }

  std::string ip() {
    return std::to_string(10 + pick(200)) + "." + std::to_string(pick(256)) + "." +
           std::to_string(pick(256)) + "." + std::to_string(1 + pick(254));
  }

  std::string condition() {
    switch (pick(6)) {
      case 0:
        return "conn.ip == '" + ip() + "'";
      case 1:
        return "conn.port == " + std::to_string(1 + pick(65535));
      case 2:
        return lua_ ? "conn.protocol ~= \"edge\"" : "conn.protocol != \"edge\"";
      case 3:
        return "conn.country == 'US' and trusted";
      case 4:
        return "conn.hostname == \"host-" + std::to_string(pick(1000)) + ".example\"";
      default:
        return "verdict == 'deny'";
    }
  }

  void action(const std::string& indent) {
    out_ += indent;
    switch (pick(6)) {
      case 0:
        out_ += lua_ ? "decision = 'drop'\n" : "drop\n";
        break;
      case 1:
        out_ += lua_ ? "decision = 'accept'\n" : "accept\n";
        break;
      case 2:
        out_ += lua_ ? "seen[#seen + 1] = conn.ip\n" : "seen append conn.ip\n";
        break;
      case 3:
        out_ += "verdict = 'deny'\n";
        break;
      case 4:
        out_ += lua_ ? "remove(blocked, conn.ip)\n" : "blocked remove conn.ip\n";
        break;
      default:
        out_ += "trusted = true\n";
        break;
    }
  }

  void listener(int n) {
    const std::string id = std::to_string(n);
    out_ += std::string(comment()) + " Listener " + id + ": checks a few peers.\n";
    out_ += lua_ ? "function Rule" + id + "(conn)\n  local trusted = false\n"
                 : "listener Rule" + id + "(conn) {\n  trusted = false\n";
    // 2 to 7 tested branches; the else that follows them is not counted.
    const int branches = 2 + pick(6);
    for (int b = 0; b < branches; ++b) {
      out_ += b == 0 ? "  if " : (lua_ ? "  elseif " : "  else if ");
      out_ += condition() + " then\n";
      if (pick(4) == 0) out_ += "    " + std::string(comment()) + " note on this branch\n";
      action("    ");
      if (pick(3) == 0) action("    ");
    }
    out_ += "  else\n";
    action("    ");
    out_ += lua_ ? "  end\nend\n\n" : "  end\n}\n\n";
  }

  std::mt19937 rng_;
  bool lua_;
  std::string& out_;
};

}  // namespace

std::string generatePolicy(std::size_t targetBytes, std::uint32_t seed, Dialect dialect) {
  std::string out;
  Generator(seed, dialect, out).policy(targetBytes);
  return out;
}

namespace {

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

std::string generatePolicyOfLines(std::size_t lines) {
  // 40 bytes a line is a first guess. While it falls short, the target doubles from the size
  // reached; the seed stays the same, so each longer text begins with the shorter one.
  std::string text = generatePolicy(lines * 40);
  while (lineCount(text) < lines) text = generatePolicy(text.size() * 2);
  std::size_t end = 0;
  // find gives the newline itself; adding 1 makes `end` the start of the next line, so the cut
  // keeps the newline.
  for (std::size_t n = 0; n < lines; ++n) end = text.find('\n', end) + 1;
  text.resize(end);
  // The match starts at the newline before the brace, so 3 characters keep that newline, the brace
  // and its own newline.
  text.resize(text.rfind("\n}\n") + 3);  // the end of the last whole listener
  for (std::size_t n = lineCount(text); n < lines; ++n) text += "// end of policy\n";
  return text;
}

// A local set on every path, an address and a port range, a List.
std::string generatePolicyWithoutMistakes(std::size_t lines) {
  // The header has 3 lines and each rule 13, so asking for 20 gives 3 + 13 + 13 = 29.
  std::string text = "@listen 8080\n@type edge\nglobal seen = new List()\n";
  for (std::size_t n = 0;
       static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines; ++n) {
    const std::string i = std::to_string(n);
    // The remainders keep the octets below 250 and 200 and the port below 60000: rule 260 tests
    // 10.0.10.60.
    text += "// rule " + i + "\nlistener Rule" + i + "(conn) {\n  verdict = 'none'\n" +
            "  if conn.ip == '10.0." + std::to_string(n % 250) + "." + std::to_string(n % 200) +
            "' then\n    seen append conn.ip\n    verdict = 'deny'\n" +
            "  else if conn.port >= " + std::to_string(n % 60000) +
            " then\n    if conn.protocol != 'edge' then\n      verdict = 'deny'\n    end\n" +
            "  end\n  if verdict == 'deny' then drop end\n}\n";
  }
  return text;
}

}  // namespace qel::bench
