// `qel run`: load the script's policy and serve its port.
#include "cmd/qel/commands.hpp"
#include "cmd/qel/policy.hpp"
#include "cmd/qel/script_file.hpp"
#include "runtime/backend.hpp"
#include "runtime/listener.hpp"

namespace qel::cmd {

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

  std::fflush(stdout);  // everything printed so far comes before the backend's lines
  auto backend = runtime::NewBackend(p.port, p.typ, std::move(p.globals));
  error = backend->Start();
  print("Backend Error: " + error + "\n");
  return 1;
}

}  // namespace qel::cmd
