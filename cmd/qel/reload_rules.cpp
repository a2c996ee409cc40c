#include "cmd/qel/reload_rules.hpp"

#include "cmd/qel/messages.hpp"
#include "directives/directives.hpp"

namespace qel::cmd {

SetFileCounts CountSetFiles(const runtime::Policy& policy) {
  SetFileCounts counts;
  for (const auto& f : policy.setFiles) counts[f.global] = f.entries;
  return counts;
}

std::optional<std::string> ReloadRefusal(const runtime::Policy& next,
                                         const SetFileCounts* running) {
  // An emptied or truncated file would otherwise accept every peer (or,
  // under `@default drop`, lock every peer out).
  if (next.listeners.empty()) {
    return std::string(next.byDefault == directives::Decision::Drop
                           ? messages::kReloadWithoutListenersDropping
                           : messages::kReloadWithoutListeners);
  }
  // So would an emptied allow list's, or a block list's feed that failed
  // after truncating its file.
  for (const auto& f : next.setFiles) {
    if (!f.blank) continue;
    if (!running) return messages::BlankSetFileRefused(f.global, f.path, std::nullopt);
    const auto had = running->find(f.global);
    if (had != running->end() && had->second > 0) {
      return messages::BlankSetFileRefused(f.global, f.path, had->second);
    }
  }
  return std::nullopt;
}

namespace {

// Where a server listens as "127.0.0.1:9000, [::1]:9000".
std::string bindsText(const std::vector<sets::Endpoint>& binds) {
  std::string text;
  for (const sets::Endpoint& e : binds) text += (text.empty() ? "" : ", ") + e.Text();
  return text;
}

// The note for @listen. With addresses and ports on either side, what is
// compared is what they bind, not how they are written; the binds at
// start-up are read again from the port as written, which the server keeps.
std::optional<std::string> listenNote(const runtime::Policy& next, const Serving& serving) {
  directives::Values started;
  (void)directives::Read(directives::Row(directives::Id::Listen), serving.port, started);
  if (next.binds.empty() && started.binds.empty()) {
    if (next.port == serving.port) return std::nullopt;
    return messages::ListenNeedsRestart(next.port, serving.port);
  }
  if (next.binds == started.binds) return std::nullopt;
  if (started.binds.empty()) return messages::ListenNeedsRestart(next.port, serving.port);
  return messages::ListenBindsNeedRestart(next.port, bindsText(started.binds));
}

// The note for directive `id` when `next` changes what `serving` keeps.
std::optional<std::string> restartNote(directives::Id id, const runtime::Policy& next,
                                       const Serving& serving) {
  switch (id) {
    case directives::Id::Listen:
      return listenNote(next, serving);
    case directives::Id::Type:
      if (next.type == serving.type) return std::nullopt;
      return messages::TypeNeedsRestart(next.type, serving.type);
    case directives::Id::Proxy:
      return std::nullopt;  // nothing of it is kept from start-up
    case directives::Id::ReusePort:
      if (next.reusePort == serving.reusePort) return std::nullopt;
      return messages::ReusePortNeedsRestart(next.reusePort, serving.reusePort);
    case directives::Id::Log:
      if (next.log == serving.log) return std::nullopt;
      return messages::LogNeedsRestart(next.log, serving.log);
    case directives::Id::Metrics:
      if (next.metrics == serving.metrics) return std::nullopt;
      return messages::MetricsNeedsRestart(next.metrics ? next.metrics->Text() : "",
                                           serving.metricsServed);
    // Taken with the policy: each new connection follows the new values
    // (the loader resolves @upstream's names again at every reload).
    case directives::Id::Upstream:
    case directives::Id::UpstreamProxy:
    case directives::Id::ConnectTimeout:
    case directives::Id::IdleTimeout:
    case directives::Id::DrainTimeout:
    case directives::Id::MaxConnections:
    // A new default decides the next peer no listener decides on.
    case directives::Id::Default:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> RestartNotes(const runtime::Policy& next, const Serving& serving) {
  std::vector<std::string> notes;
  for (const directives::DirectiveInfo& d : directives::kDirectives) {
    if (d.reload != directives::Reload::Restart) continue;
    if (auto note = restartNote(d.id, next, serving)) notes.push_back(std::move(*note));
  }
  return notes;
}

}  // namespace qel::cmd
