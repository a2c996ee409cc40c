// Tells the service manager (systemd) how a running server is doing, over
// the socket it names in $NOTIFY_SOCKET: ready to serve, reloading and how a
// reload went, stopping, and alive (its watchdog). Does nothing when no
// manager asked.
#pragma once

#include <functional>
#include <string_view>

namespace qel::cmd::service {

// The port is open: serving from now on. `status` is one line for people.
void Ready(std::string_view status);
// A reload begins; Reloaded ends it, whatever its outcome.
void Reloading();
void Reloaded(std::string_view status);
// The server drains and stops.
void Stopping();
// When the manager keeps a watchdog ($WATCHDOG_USEC), pings it from a thread
// of its own every half period, as long as `alive` says serving goes on.
void StartWatchdog(std::function<bool()> alive);

}  // namespace qel::cmd::service
