#include "cmd/qel/reload_rules.hpp"

#include "cmd/qel/messages.hpp"
#include "directives/directives.hpp"

namespace qel::cmd {

std::optional<std::string_view> ReloadRefusal(const runtime::Policy& next) {
  // An emptied or truncated file would otherwise accept every peer.
  if (next.listeners.empty()) return messages::kReloadWithoutListeners;
  return std::nullopt;
}

namespace {

// The note for directive `id` when `next` changes what `serving` keeps.
std::optional<std::string> restartNote(directives::Id id, const runtime::Policy& next,
                                       const Serving& serving) {
  switch (id) {
    case directives::Id::Listen:
      if (next.port == serving.port) return std::nullopt;
      return messages::ListenNeedsRestart(next.port, serving.port);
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
