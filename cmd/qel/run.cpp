// `qel run`: load the script's policy and serve its port, until SIGTERM or
// SIGINT stops it gracefully; SIGHUP reloads the script.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "cmd/qel/commands.hpp"
#include "cmd/qel/policy.hpp"
#include "cmd/qel/script_file.hpp"
#include "runtime/backend.hpp"
#include "runtime/listener.hpp"
#include "stdlib/log.hpp"

namespace qel::cmd {
namespace {

// Re-reads `path`. On success the new listeners and globals replace the
// running ones together; anything wrong leaves the running policy as it is.
// Either way the outcome goes to the log, never to the console.
void reload(const std::string& path, runtime::Backend& backend) {
  std::string error;
  const auto text = readFile(path, error);
  auto policy = text ? LoadPolicy(*text) : stdlib::Fail("Error reading file: " + error);
  if (!policy.ok()) {
    stdlib::LogLine(policy.error());
    stdlib::LogLine("Policy not reloaded: the running policy stays in force");
    return;
  }
  Policy& p = policy.value();
  if (p.port != backend.Port) {
    stdlib::LogLine("Policy reload: @listen " + p.port +
                    " needs a restart; still listening on :" + backend.Port);
  }
  if (p.typ != backend.Type) {
    stdlib::LogLine("Policy reload: @type " + p.typ + " needs a restart; still serving as " +
                    backend.Type);
  }
  const std::size_t count = p.listeners.size();
  backend.Replace(std::make_shared<runtime::PolicySnapshot>(
      runtime::PolicySnapshot{std::move(p.listeners), std::move(p.globals)}));
  stdlib::LogLine("Policy reloaded: " + std::to_string(count) +
                  (count == 1 ? " listener" : " listeners"));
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
  std::string error;
  const auto text = readFile(path, error);
  if (!text) {
    print("Error reading file: " + error + "\n");
    return 1;
  }
  auto policy = LoadPolicy(*text);
  if (!policy.ok()) {
    print(policy.error() + "\n");
    return 1;
  }
  Policy& p = policy.value();
  runtime::activeListeners = std::move(p.listeners);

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
  runtime::Backend* backend = runtime::NewBackend(p.port, p.typ, std::move(p.globals)).release();
  std::thread(handleSignals, set, path, std::ref(*backend)).detach();
  error = backend->Start();
  if (!error.empty()) {
    print("Backend Error: " + error + "\n");
    return 1;
  }
  return 0;  // stopped by a signal, everything served and written
}

}  // namespace qel::cmd
