// `qel run`: load the script's policy and serve its port, until SIGTERM or
// SIGINT stops it gracefully; SIGHUP reloads the script.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "cmd/qel/commands.hpp"
#include "cmd/qel/messages.hpp"
#include "cmd/qel/script_file.hpp"
#include "policy/loader.hpp"
#include "runtime/backend.hpp"
#include "stdlib/log.hpp"

namespace qel::cmd {
namespace {

// Reads and loads the policy at `path`, or gives the line that reports why not.
stdlib::Result<runtime::PolicyRef, std::string> loadFile(const std::string& path) {
  std::string error;
  const auto text = readFile(path, error);
  if (!text) return stdlib::Fail(messages::ErrorReadingFile(error));
  auto policy = policy::LoadPolicy(*text);
  if (!policy.ok()) return stdlib::Fail(messages::LoadFailed(policy.error()));
  return std::move(policy.value());
}

// Re-reads `path`. On success the new policy replaces the running one whole;
// anything wrong leaves the running policy as it is. Either way the outcome
// goes to the log, never to the console.
void reload(const std::string& path, runtime::Backend& backend) {
  auto loaded = loadFile(path);
  if (!loaded.ok()) {
    stdlib::LogLine(loaded.error());
    stdlib::LogLine(messages::kNotReloaded);
    return;
  }
  const runtime::PolicyRef& next = loaded.value();
  if (next->port != backend.Port) {
    stdlib::LogLine(messages::ListenNeedsRestart(next->port, backend.Port));
  }
  if (next->typ != backend.Type)
    stdlib::LogLine(messages::TypeNeedsRestart(next->typ, backend.Type));
  const std::size_t count = next->listeners.size();
  backend.Replace(next);
  stdlib::LogLine(messages::Reloaded(count));
}

// Waits for the signals that steer a running server: the first SIGTERM or
// SIGINT stops it gracefully, a second ends the process at once; SIGHUP
// reloads. Runs on a thread of its own, the signals being blocked everywhere.
void handleSignals(sigset_t set, std::string path, runtime::Backend& backend) {
  bool stopping = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (!stopping) reload(path, backend);
      continue;
    }
    if (stopping) _exit(128 + sig);
    stopping = true;
    std::thread([&backend] { backend.Stop(); }).detach();
  }
}

}  // namespace

int run(const std::string& path) {
  auto loaded = loadFile(path);
  if (!loaded.ok()) {
    printLine(loaded.error());
    return 1;
  }

  // Blocked before any other thread exists, so every thread inherits it and
  // only the signal thread ever takes these signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::fflush(stdout);  // everything printed so far comes before the backend's lines
  // The backend lives until the process ends: the signal thread may use it
  // up to the last moment.
  runtime::Backend* backend = runtime::NewBackend(std::move(loaded.value())).release();
  std::thread(handleSignals, set, path, std::ref(*backend)).detach();
  const std::string error = backend->Start();
  if (!error.empty()) {
    printLine(messages::BackendError(error));
    return 1;
  }
  return 0;  // stopped by a signal, everything served and written
}

}  // namespace qel::cmd
