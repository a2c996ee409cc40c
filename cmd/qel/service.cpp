/*
 * Sends a server's state to systemd as sd_notify messages, which are NAME=value assignments one to
 * a line, and pings its watchdog from a detached thread.
 */
#include "cmd/qel/service.hpp"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

namespace qel::cmd::service {
namespace {

void notify(const std::string& state) { sd_notify(0, state.c_str()); }

// Status lines are one line each.
std::string oneLine(std::string_view text) {
  // A line feed would begin another assignment in the message. Without one, find gives npos and
  // substr keeps the whole text.
  std::string line(text.substr(0, text.find('\n')));
  return line;
}

}  // namespace

void Ready(std::string_view status) { notify("READY=1\nSTATUS=" + oneLine(status)); }

void Reloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                             static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\nSTATUS=Reloading the policy");
}

void Reloaded(std::string_view status) { notify("READY=1\nSTATUS=" + oneLine(status)); }

void Stopping() { notify("STOPPING=1\nSTATUS=Stopping: serving the connections in hand"); }

void StartWatchdog(std::function<bool()> alive) {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  const auto half = std::chrono::microseconds(usec / 2);
  std::thread([alive = std::move(alive), half] {
    for (;;) {
      std::this_thread::sleep_for(half);
      // A false answer skips this ping only: the loop asks again after another half period. The
      // thread is never joined, so whatever `alive` refers to must last as long as the process.
      if (alive()) sd_notify(0, "WATCHDOG=1");
    }
  }).detach();
}

}  // namespace qel::cmd::service
