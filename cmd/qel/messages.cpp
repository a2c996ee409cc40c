/*
 * Builds the wording of what the commands and the running server report, as strings handed back to
 * the caller. Nothing here prints, keeps state or ends a line with a newline; callers such as fmt
 * add that. Listener, global and directive names pass through EscapeControls before they are
 * joined into a sentence. LoadFailed picks one of the more specific messages by the stage at which
 * loading stopped, and check reuses that text inside FileError. Messages about events that can
 * repeat take a count, `held`, and mention it only when it is above zero.
 */
#include "cmd/qel/messages.hpp"

#include "stdlib/escape.hpp"

namespace qel::cmd::messages {
namespace {

// The parts are views, so what they point at must outlive the call. Temporaries written inside the
// braces, such as a std::to_string result, do: they last until the end of the full expression, by
// which time the text has been copied.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

using stdlib::EscapeControls;

std::string Version() { return join({"qel ", QEL_VERSION}); }

std::string UnknownCommand(std::string_view word) {
  return join({"Unknown command: ", EscapeControls(word)});
}

std::string ErrorReadingFile(std::string_view reason) {
  return join({"Error reading file: ", EscapeControls(reason)});
}

std::string ParseFailed(std::string_view parseErrorText) {
  return join({"Parse Error: ", EscapeControls(parseErrorText)});
}

std::string CompileFailed(std::string_view listener, std::string_view compileErrorText) {
  return join({"Compile Error in listener ", EscapeControls(listener), ": ",
               EscapeControls(compileErrorText)});
}

std::string SetFailed(std::string_view global, std::string_view reason) {
  return join({"Set Error in global ", EscapeControls(global), ": ", EscapeControls(reason)});
}

std::string DirectiveSetFailed(std::string_view directive, std::string_view reason) {
  return join({"Set Error in ", EscapeControls(directive), ": ", EscapeControls(reason)});
}

std::string DirectiveFailed(std::string_view directive, std::string_view reason) {
  return join({"Directive Error in ", EscapeControls(directive), ": ", EscapeControls(reason)});
}

// Parse, compile and directive errors map to one message each; a set error has two forms,
// depending on where the set was named.
std::string LoadFailed(const policy::LoadError& error) {
  switch (error.stage) {
    case policy::LoadError::Stage::Parse:
      return ParseFailed(error.message);
    case policy::LoadError::Stage::Compile:
      return CompileFailed(error.listener, error.message);
    case policy::LoadError::Stage::Set:
      // A set can belong to a directive or to a global. The directive is tested first, and an
      // empty one means that `global` holds the name to show.
      if (!error.directive.empty()) return DirectiveSetFailed(error.directive, error.message);
      return SetFailed(error.global, error.message);
    case policy::LoadError::Stage::Directive:
      return DirectiveFailed(error.directive, error.message);
  }
  // Reached only if `stage` holds none of the values above. Without a default case, a compiler can
  // warn when a new stage is left out of the switch.
  return ParseFailed(error.message);
}

std::string ErrorWritingOutput(std::string_view reason) {
  return join({"Error writing to standard output: ", reason});
}

std::string BackendError(std::string_view reason) { return join({"Backend Error: ", reason}); }

std::string FatalError(std::string_view what) { return join({"Fatal error: ", what}); }

// `lines` must index the same text the finding's offsets refer to, or the position would be wrong.
// No space follows the colon, so the checker's description joins directly onto the path.
std::string Finding(std::string_view path, const checker::Finding& finding,
                    const checker::LineIndex& lines) {
  return join({EscapeControls(path), ":", checker::Describe(finding, lines)});
}

std::string CheckSummary(std::string_view path, std::size_t errors, std::size_t warnings) {
  // Only exactly 1 is singular, so zero takes the plural: 1 error and 0 warnings give "1 error, 0
  // warnings".
  auto count = [](std::size_t n, std::string_view what) {
    return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
  };
  return join(
      {EscapeControls(path), ": ", count(errors, "error"), ", ", count(warnings, "warning")});
}

// `what` goes in as given, because check passes a whole message here, such as LoadFailed's, whose
// parts have already been through EscapeControls.
std::string FileError(std::string_view path, std::string_view what) {
  return join({EscapeControls(path), ": error: ", what});
}

std::string ListenerFaulted(std::string_view listener, std::uint32_t sourceLine,
                            std::string_view fault, std::uint64_t held) {
  const std::string at = sourceLine > 0 ? " at line " + std::to_string(sourceLine) : "";
  std::string line =
      join({"Listener ", EscapeControls(listener), " faulted", at, ": ", EscapeControls(fault)});
  if (held > 0) {
    line += join({" (", std::to_string(held), held == 1 ? " more fault" : " more faults",
                  " since the last report)"});
  }
  return line;
}

std::string Reloaded(std::size_t listeners) {
  return join({"Policy reloaded: ", std::to_string(listeners),
               listeners == 1 ? " listener" : " listeners"});
}

std::string SetEntries(std::string_view global, std::size_t entries,
                       std::optional<std::size_t> was) {
  std::string line = join({"Set ", EscapeControls(global), ": ", std::to_string(entries),
                           entries == 1 ? " entry" : " entries"});
  // Tests whether there is an earlier count, not whether it is nonzero: a set that grew from
  // nothing says "(was 0)", while one with no earlier count gets no brackets.
  if (was) line += join({" (was ", std::to_string(*was), ")"});
  return line;
}

// `had` is the size of the running set, if there is one to compare with; without it the sentence
// goes straight from "is empty" to the advice. The advice works because a file holding a comment
// is no longer blank.
std::string BlankSetFileRefused(std::string_view global, std::string_view path,
                                std::optional<std::size_t> had) {
  std::string line = join({"Reload refused: the file of set ", EscapeControls(global), ", ",
                           EscapeControls(path), ", is empty"});
  if (had) {
    line += join(
        {", and the running set holds ", std::to_string(*had), *had == 1 ? " entry" : " entries"});
  }
  return line + "; to empty a set on purpose, leave a comment in its file (`# empty`)";
}

std::string Serving(std::size_t listeners, std::string_view path) {
  return join({"Serving ", std::to_string(listeners), listeners == 1 ? " listener" : " listeners",
               " from ", path});
}

// The colon before `serving` is written here, so pass the port alone; ListenBindsNeedRestart adds
// none and needs the complete text of where the server listens.
std::string ListenNeedsRestart(std::string_view wanted, std::string_view serving) {
  return join(
      {"Policy reload: @listen ", wanted, " needs a restart; still listening on :", serving});
}

std::string ListenBindsNeedRestart(std::string_view wanted, std::string_view serving) {
  return join(
      {"Policy reload: @listen ", wanted, " needs a restart; still listening on ", serving});
}

std::string TypeNeedsRestart(std::string_view wanted, std::string_view serving) {
  return join({"Policy reload: @type ", wanted, " needs a restart; still serving as ", serving});
}

// The two flags are shown separately: wanting it on while the socket has it off reads "@reuseport
// on needs a restart; the socket stays as it is (off)".
std::string ReusePortNeedsRestart(bool wanted, bool serving) {
  return join({"Policy reload: @reuseport ", wanted ? "on" : "off",
               " needs a restart; the socket stays as it is (", serving ? "on" : "off", ")"});
}

std::string LogNeedsRestart(runtime::LogForm wanted, runtime::LogForm serving) {
  // Any form other than Json is named "console", so a new LogForm value needs its own case here.
  const auto name = [](runtime::LogForm f) {
    return f == runtime::LogForm::Json ? "json" : "console";
  };
  return join({"Policy reload: @log ", name(wanted),
               " needs a restart; decisions are still logged as ", name(serving)});
}

std::string MetricsNeedsRestart(std::string_view wanted, std::string_view serving) {
  // An empty `serving` means that no metrics are served now. `wanted` is then printed as it
  // stands, so it must not be empty too, or the sentence would have a gap where the value belongs.
  if (serving.empty()) {
    return join({"Policy reload: @metrics ", wanted, " needs a restart; no metrics are served"});
  }
  // Here metrics are being served, and an empty `wanted` means the reloaded policy asks for none,
  // which is spelled "none".
  return join({"Policy reload: @metrics ", wanted.empty() ? "none" : wanted,
               " needs a restart; metrics are still served on ", serving});
}

// The scheme and the "/metrics" path are added here, so `where` is only the host and port.
std::string ServingMetrics(std::string_view where) {
  return join({"Serving metrics on http://", where, "/metrics"});
}

std::string MetricsError(std::string_view reason) {
  return join({"Metrics Error: ", EscapeControls(reason)});
}

std::string ProxyRefused(std::string_view peer, std::string_view why, std::uint64_t held) {
  std::string line = join({"PROXY header from ", peer, " refused: ", why});
  // The refusal being reported is not part of `held`: a count of 1 means one other, hence "1 more
  // refusal".
  if (held > 0) {
    line += join({" (", std::to_string(held), held == 1 ? " more refusal" : " more refusals",
                  " since the last report)"});
  }
  return line;
}

std::string UpstreamFailed(std::string_view upstream, std::string_view reason, std::uint64_t held) {
  std::string line = join({"Upstream ", upstream, " could not be connected to: ", reason});
  if (held > 0) {
    line += join({" (", std::to_string(held), held == 1 ? " more failure" : " more failures",
                  " since the last report)"});
  }
  return line;
}

std::string IoPathUnknown(std::string_view value) {
  return join({"Error: QEL_IO is '", value, "': it takes classic or uring"});
}

std::string UringUnavailable(std::string_view why) {
  return join({"Error: QEL_IO=uring, but io_uring cannot serve here: ", why});
}

std::string MigrateRequestsOff(std::string_view setting) {
  return join({"Warning: @reuseport is on but net.ipv4.tcp_migrate_req is ", setting,
               ": stopping this process resets the connections still waiting in its accept "
               "queue; set it to 1 (sysctl -w net.ipv4.tcp_migrate_req=1, or a file in "
               "/etc/sysctl.d/) so that they move to another process on the port"});
}

}  // namespace qel::cmd::messages
