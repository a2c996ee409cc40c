#include "cmd/qel/reload_rules.hpp"

#include "cmd/qel/messages.hpp"

namespace qel::cmd {

std::optional<std::string_view> ReloadRefusal(const runtime::Policy& next) {
  // An emptied or truncated file would otherwise accept every peer.
  if (next.listeners.empty()) return messages::kReloadWithoutListeners;
  return std::nullopt;
}

}  // namespace qel::cmd
