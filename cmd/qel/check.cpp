// `qel check`: what the checker finds in a script, in the form compilers use,
// for people and for editors' problem matchers.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "checker/checker.hpp"
#include "cmd/qel/commands.hpp"
#include "cmd/qel/messages.hpp"
#include "cmd/qel/script_file.hpp"
#include "stdlib/log.hpp"

namespace qel::cmd {

int check(const std::string& path, bool strict) {
  std::string error;
  const auto text = readFile(path, error);
  if (!text) {
    stdlib::ErrorLine(messages::ErrorReadingFile(error));
    return 1;
  }
  // Set files are read as `qel run` would read them, beside the script.
  const checker::Report report =
      checker::Check(*text, {.setFolder = std::filesystem::path(path).parent_path().string()});
  const checker::LineIndex lines(*text);
  // Run by the service manager (before a start or a reload), the lines go
  // to the journal: each at its priority there.
  const auto priority = [](bool error) {
    return stdlib::JournalPrefix(STDOUT_FILENO,
                                 error ? stdlib::Priority::Error : stdlib::Priority::Warning);
  };
  std::string out;
  for (const checker::Finding& f : report.findings) {
    out += priority(f.severity == checker::Severity::Error);
    out += messages::Finding(path, f, lines);
    out += '\n';
  }
  if (report.errors > 0) out += priority(true);
  out += messages::CheckSummary(path, report.errors, report.warnings);
  printLine(out);
  if (report.errors > 0) return 1;
  return strict && report.warnings > 0 ? 1 : 0;
}

}  // namespace qel::cmd
