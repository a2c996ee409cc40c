// `qel check`: what the checker finds in a script, in the form compilers use,
// for people and for editors' problem matchers.
#include <cstdio>
#include <filesystem>

#include "checker/checker.hpp"
#include "cmd/qel/commands.hpp"
#include "cmd/qel/messages.hpp"
#include "cmd/qel/script_file.hpp"

namespace qel::cmd {

int check(const std::string& path, bool strict) {
  std::string error;
  const auto text = readFile(path, error);
  if (!text) {
    const std::string line = messages::ErrorReadingFile(error);
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  // Set files are read as `qel run` would read them, beside the script.
  const checker::Report report =
      checker::Check(*text, {.setFolder = std::filesystem::path(path).parent_path().string()});
  const checker::LineIndex lines(*text);
  std::string out;
  for (const checker::Finding& f : report.findings) {
    out += messages::Finding(path, f, lines);
    out += '\n';
  }
  out += messages::CheckSummary(path, report.errors, report.warnings);
  printLine(out);
  if (report.errors > 0) return 1;
  return strict && report.warnings > 0 ? 1 : 0;
}

}  // namespace qel::cmd
