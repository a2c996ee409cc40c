// `qel fmt`: a policy laid out the house way, or, with --check, whether it
// already is.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checker/checker.hpp"
#include "cmd/qel/commands.hpp"
#include "cmd/qel/messages.hpp"
#include "cmd/qel/script_file.hpp"
#include "format/format.hpp"

namespace qel::cmd {

// Error text goes to standard error, so redirected standard output holds only formatted script. An
// unreadable file, a parse error, a failed write and a `check` mismatch all give 1.
int fmt(const std::string& path, bool check) {
  std::string error;
  const auto text = readFile(path, error);
  if (!text) {
    const std::string line = messages::ErrorReadingFile(error);
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  const format::FormatResult formatted = format::Format(*text);
  if (!formatted.ok()) {
    // The parse error exactly as `qel check` reports it.
    const checker::Report report = checker::Check(*text);
    const checker::LineIndex lines(*text);
    std::string out;
    for (const checker::Finding& f : report.findings) {
      if (f.code == "parse-error") out += messages::Finding(path, f, lines) + '\n';
    }
    // A fallback for when the checker returns no parse-error finding: the formatter's own error is
    // printed, so status 1 still comes with a reason.
    if (out.empty()) out = messages::ParseFailed(formatted.error().Error()) + '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    return 1;
  }
  const std::string& result = formatted.value();
  // Compared byte for byte, so even a differing final newline gives 1.
  if (check) return result == *text ? 0 : 1;
  // Cleared so that a nonzero value below comes from this output, not from an earlier call.
  errno = 0;
  std::fwrite(result.data(), 1, result.size(), stdout);
  // Small writes wait in stdio's buffer, so a full disk may show only at the flush; ferror catches
  // a write that failed before it.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const std::string line =
        messages::ErrorWritingOutput(errno ? std::strerror(errno) : "write failed");
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  return 0;
}

}  // namespace qel::cmd
