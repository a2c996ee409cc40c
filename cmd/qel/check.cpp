// `qel check`: what the checker finds in a script, in the form compilers use,
// for people and for editors' problem matchers.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "checker/checker.hpp"
#include "cmd/qel/commands.hpp"
#include "cmd/qel/messages.hpp"
#include "cmd/qel/reload_rules.hpp"
#include "cmd/qel/script_file.hpp"
#include "policy/loader.hpp"
#include "stdlib/log.hpp"

namespace qel::cmd {

namespace {

// Why a server serving some policy would refuse `text` if asked to reload it:
// the policy does not load after all (said only when `checked` found no
// error, which would have said why), or the server does not take it (a
// blank set file is refused whatever the running set holds, which the check
// cannot see). Nothing when it would be taken.
std::optional<std::string> reloadRefusal(const std::string& text, const std::string& folder,
                                         const checker::Report& checked) {
  const auto loaded = policy::LoadPolicy(text, {.folder = folder});
  if (!loaded.ok()) {
    if (checked.errors > 0) return std::nullopt;
    return messages::LoadFailed(loaded.error());
  }
  if (auto refusal = ReloadRefusal(*loaded.value().policy, nullptr)) return refusal;
  return std::nullopt;
}

}  // namespace

int check(const std::string& path, bool strict, bool reload) {
  std::string error;
  // A server reloads only a regular file (a FIFO must not stall it).
  const auto text = readFile(path, error, reload ? FileKind::Regular : FileKind::Any);
  if (!text) {
    stdlib::ErrorLine(messages::ErrorReadingFile(error));
    return 1;
  }
  // Set files are read as `qel run` would read them, beside the script.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  checker::Report report = checker::Check(*text, {.setFolder = folder});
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
  // Before a reload: what would make the server keep its running policy is
  // an error here too, so that the reload fails and says why, in the words
  // the server would log.
  if (reload) {
    if (const auto refusal = reloadRefusal(*text, folder, report)) {
      ++report.errors;
      out += priority(true);
      out += messages::FileError(path, *refusal);
      out += '\n';
    }
  }
  if (report.errors > 0) out += priority(true);
  out += messages::CheckSummary(path, report.errors, report.warnings);
  printLine(out);
  if (report.errors > 0) return 1;
  return strict && report.warnings > 0 ? 1 : 0;
}

}  // namespace qel::cmd
