// `qel run`: load the script's policy and serve its port, until SIGTERM or
// SIGINT stops it gracefully; SIGHUP reloads the script.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/qel/commands.hpp"
#include "cmd/qel/messages.hpp"
#include "cmd/qel/reload_rules.hpp"
#include "cmd/qel/script_file.hpp"
#include "cmd/qel/service.hpp"
#include "metrics/exporter.hpp"
#include "policy/loader.hpp"
#include "runtime/backend.hpp"
#include "runtime/tally.hpp"
#include "stdlib/log.hpp"
#include "stdlib/result.hpp"
#include "stdlib/throttle.hpp"

namespace qel::cmd {
namespace {

// What the checker finds in a policy that loads goes to the log, a global
// that the policy leaves unbound included.
void logProblems(const std::string& path, std::string_view text, const policy::Loaded& loaded) {
  const checker::LineIndex lines(text);
  for (const checker::Finding& f : loaded.findings.findings) {
    stdlib::LogLine(messages::Finding(path, f, lines), f.severity == checker::Severity::Error
                                                           ? stdlib::Priority::Error
                                                           : stdlib::Priority::Warning);
  }
}

// Why a policy did not load: the line that says so, and whether it goes to
// standard error at start-up (an error about sets) rather than with the other
// start-up errors.
struct LoadFailure {
  std::string line;
  bool standardError = false;
};

// Reads and loads the policy at `path`, or gives the line that reports why not.
stdlib::Result<policy::Loaded, LoadFailure> loadFile(const std::string& path, FileKind kind) {
  std::string error;
  const auto text = readFile(path, error, kind);
  if (!text) return stdlib::Fail(LoadFailure{messages::ErrorReadingFile(error)});
  // A set file named by a relative path lives beside the script.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  auto loaded = policy::LoadPolicy(*text, policy::LoadOptions{.check = true, .folder = folder});
  if (!loaded.ok()) {
    return stdlib::Fail(
        LoadFailure{messages::LoadFailed(loaded.error()), loaded.error().onStandardError()});
  }
  logProblems(path, *text, loaded.value());
  return std::move(loaded.value());
}

// A listener's faults go to the log: a policy that faults on every connection
// gives one line a second per listener, each counting the faults in between.
void logFaults(runtime::Backend& backend) {
  auto throttle = std::make_shared<stdlib::Throttle>(std::chrono::seconds(1));
  backend.OnFault(
      [throttle](std::string_view listener, std::uint32_t line, std::string_view fault) {
        if (const auto held = throttle->Admit(listener, stdlib::Throttle::Clock::now())) {
          stdlib::LogLine(messages::ListenerFaulted(listener, line, fault, *held),
                          stdlib::Priority::Warning);
        }
      });
}

// Refusals of connections that had to begin with a PROXY header go to the
// log: at most kRefusalsPerSecond lines a second, the next line after a
// pause counting those not logged.
constexpr std::uint64_t kRefusalsPerSecond = 10;
void logRefusals(runtime::Backend& backend) {
  auto throttle = std::make_shared<stdlib::Throttle>(std::chrono::seconds(1), kRefusalsPerSecond);
  backend.OnRefusal([throttle](std::string_view peer, std::string_view why) {
    if (const auto held = throttle->Admit("proxy", stdlib::Throttle::Clock::now())) {
      stdlib::LogLine(messages::ProxyRefused(peer, why, *held), stdlib::Priority::Warning);
    }
  });
}

// Failed connects to an upstream go to the log: one line a second per
// upstream, the next after a pause counting those not logged.
void logUpstreamFailures(runtime::Backend& backend) {
  auto throttle = std::make_shared<stdlib::Throttle>(std::chrono::seconds(1));
  backend.OnConnectFailed([throttle](const relay::ConnectFailure& f) {
    if (const auto held = throttle->Admit(f.upstream, stdlib::Throttle::Clock::now())) {
      stdlib::LogLine(messages::UpstreamFailed(f.upstream, f.reason, *held),
                      stdlib::Priority::Warning);
    }
  });
}

// Every relayed connection holds descriptors: the soft limit (1,024 by
// default) is raised to the hard one, which is what it is there for. Where
// that is refused (a unit's system-call filter), the unit's LimitNOFILE=
// has set both already.
void raiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &files);
}

// With @reuseport on, a process that stops resets the connections waiting in
// its accept queue unless the kernel moves them to another process on the
// port: say so once, at start-up, when it would not.
void warnWithoutMigration(const runtime::Backend& backend) {
  if (!backend.ReusePort) return;
  std::ifstream sysctl("/proc/sys/net/ipv4/tcp_migrate_req");
  std::string value;
  if (!(sysctl >> value)) value = "not available (Linux 5.14 or later has it)";
  if (value != "0" && sysctl) return;
  stdlib::LogLine(messages::MigrateRequestsOff(value), stdlib::Priority::Warning);
}

// The header deadline, shortened by tests through the environment (not a
// setting for operators: the protocol asks servers to wait 3 seconds).
void setHeaderDeadline(runtime::Backend& backend) {
  const char* ms = std::getenv("QEL_TEST_PROXY_DEADLINE_MS");
  if (!ms) return;
  long value = 0;
  const std::string_view text(ms);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value > 0) {
    backend.SetHeaderDeadline(std::chrono::milliseconds(value));
  }
}

// How the serving threads talk to the kernel: QEL_IO=classic one system
// call at a time, QEL_IO=uring through io_uring or not at all; unset or
// empty, through io_uring where it serves. Fails with the start-up error.
stdlib::Result<runtime::IoPath, std::string> ioPath() {
  const char* value = std::getenv("QEL_IO");
  if (!value || !*value) return runtime::IoPath::Auto;
  const std::string_view text(value);
  if (text == "classic") return runtime::IoPath::Classic;
  if (text != "uring") return stdlib::Fail(messages::IoPathUnknown(text));
  if (const std::string why = runtime::UringUnavailable(); !why.empty()) {
    return stdlib::Fail(messages::UringUnavailable(why));
  }
  return runtime::IoPath::Uring;
}

// What was set at start-up for the process's life and that a reload cannot
// change, besides what the backend keeps: the metrics' address.
struct Started {
  std::optional<sets::Endpoint> metrics;  // as @metrics asked
  std::string metricsServed;              // where they are served ("" none)
  std::shared_ptr<runtime::Tally> tally;  // null without @metrics
};

// Re-reads `path`. On success the new policy replaces the running one whole
// (`replaced` is set); anything wrong leaves the running policy as it is.
// Either way the outcome goes to the log, never to the console; the service
// manager's status line is what `reloadOnce` gives.
// `sets`: what the running policy's set files held, updated when the new
// policy replaces it.
std::string reloadOnce(const std::string& path, runtime::Backend& backend, const Started& started,
                       SetFileCounts& sets, bool& replaced) {
  // Only a regular file: a FIFO or a device at the path must not stall or
  // flood the reload.
  auto loaded = loadFile(path, FileKind::Regular);
  if (!loaded.ok()) {
    stdlib::LogLine(loaded.error().line, stdlib::Priority::Error);
    stdlib::LogLine(messages::kNotReloaded, stdlib::Priority::Error);
    return std::string(messages::kNotReloaded) + ": " + loaded.error().line;
  }
  const runtime::PolicyRef& next = loaded.value().policy;
  if (const auto refusal = ReloadRefusal(*next, &sets)) {
    stdlib::LogLine(*refusal, stdlib::Priority::Error);
    stdlib::LogLine(messages::kNotReloaded, stdlib::Priority::Error);
    return std::string(messages::kNotReloaded) + ": " + *refusal;
  }
  const Serving serving{backend.Port, backend.Type,    backend.ReusePort,
                        backend.Log,  started.metrics, started.metricsServed};
  for (const std::string& note : RestartNotes(*next, serving)) {
    stdlib::LogLine(note, stdlib::Priority::Warning);
  }
  const std::size_t count = next->listeners.size();
  SetFileCounts nextSets = CountSetFiles(*next);
  std::vector<std::string> setLines;
  for (const auto& f : next->setFiles) {
    const auto was = sets.find(f.global);
    setLines.push_back(messages::SetEntries(
        f.global, f.entries,
        was == sets.end() ? std::nullopt : std::optional<std::size_t>(was->second)));
  }
  backend.Replace(next);
  replaced = true;
  sets = std::move(nextSets);
  for (const std::string& line : setLines) stdlib::LogLine(line, stdlib::Priority::Notice);
  stdlib::LogLine(messages::Reloaded(count), stdlib::Priority::Notice);
  return messages::Reloaded(count);
}

void reload(const std::string& path, runtime::Backend& backend, const Started& started,
            SetFileCounts& sets) {
  service::Reloading();
  bool replaced = false;
  service::Reloaded(reloadOnce(path, backend, started, sets, replaced));
  if (started.tally) started.tally->Reloaded(replaced);
}

// Runs reloads on a thread of their own, so that the signal thread is always
// free to act on a stop, however long a policy takes to load. A reload asked
// for while one is loading runs once more after it (the file may have
// changed again); more requests meanwhile fold into that one.
class Reloader {
 public:
  Reloader(std::string path, runtime::Backend& backend, Started started, SetFileCounts sets)
      : path_(std::move(path)),
        backend_(backend),
        started_(std::move(started)),
        sets_(std::move(sets)) {}

  void Request() {
    std::lock_guard lock(mu_);
    if (busy_) {
      again_ = true;
      return;
    }
    busy_ = true;
    std::thread([this] { loop(); }).detach();
  }

  // True while a reload is loading.
  bool Busy() {
    std::lock_guard lock(mu_);
    return busy_;
  }

 private:
  void loop() {
    for (;;) {
      reload(path_, backend_, started_, sets_);
      std::lock_guard lock(mu_);
      if (!again_) {
        busy_ = false;
        return;
      }
      again_ = false;
    }
  }

  const std::string path_;
  runtime::Backend& backend_;
  const Started started_;
  SetFileCounts sets_;  // only the loop's thread, one at a time, uses it
  std::mutex mu_;
  bool busy_ = false;
  bool again_ = false;
};

// Waits for the signals that steer a running server: the first SIGTERM or
// SIGINT stops it gracefully, a second ends the process at once; SIGHUP
// reloads. Runs on a thread of its own, the signals being blocked everywhere.
void handleSignals(sigset_t set, Reloader& reloader, runtime::Backend& backend) {
  bool stopping = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (!stopping) reloader.Request();
      continue;
    }
    if (stopping) _exit(128 + sig);
    stopping = true;
    service::Stopping();
    std::thread([&backend] { backend.Stop(); }).detach();
  }
}

}  // namespace

void ServerSignals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
}

int run(const std::string& path) {
  auto loaded = loadFile(path, FileKind::Any);
  if (!loaded.ok()) {
    if (loaded.error().standardError) {
      stdlib::ErrorLine(loaded.error().line);
    } else {
      printLine(loaded.error().line);
    }
    return 1;
  }

  const auto io = ioPath();
  if (!io.ok()) {
    stdlib::ErrorLine(io.error());
    return 1;
  }
  for (const auto& f : loaded.value().policy->setFiles) {
    stdlib::LogLine(messages::SetEntries(f.global, f.entries));
  }
  SetFileCounts sets = CountSetFiles(*loaded.value().policy);

  sigset_t set;
  ServerSignals(set);
  raiseDescriptorLimit();

  // With @metrics, connections are counted and the counts served over HTTP,
  // from before the first connection until the backend has stopped. The
  // address is bound now: one that cannot be stops the start.
  Started started;
  std::unique_ptr<metrics::Exporter> exporter;
  if (const auto& where = loaded.value().policy->metrics) {
    started.metrics = where;
    started.tally = std::make_shared<runtime::Tally>();
    auto serving = metrics::Exporter::Start(*where, started.tally);
    if (!serving.ok()) {
      stdlib::ErrorLine(messages::MetricsError(serving.error()));
      return 1;
    }
    exporter = std::move(serving.value());
    started.metricsServed = exporter->Where().Text();
    stdlib::LogLine(messages::ServingMetrics(started.metricsServed), stdlib::Priority::Info);
  }

  std::fflush(stdout);  // everything printed so far comes before the backend's lines
  // The backend and the reloader live until the process ends: the signal and
  // reload threads may use them up to the last moment.
  const std::size_t listeners = loaded.value().policy->listeners.size();
  runtime::Backend* backend = runtime::NewBackend(std::move(loaded.value().policy)).release();
  logFaults(*backend);
  logRefusals(*backend);
  logUpstreamFailures(*backend);
  setHeaderDeadline(*backend);
  backend->SetIoPath(io.value());
  warnWithoutMigration(*backend);
  if (started.tally) backend->Count(started.tally);
  backend->OnReady([backend, listeners, path] {
    service::Ready(messages::Serving(listeners, path));
    service::StartWatchdog([backend] { return backend->Responsive(); });
  });
  auto* reloader = new Reloader(path, *backend, started, std::move(sets));
  std::thread(handleSignals, set, std::ref(*reloader), std::ref(*backend)).detach();
  const std::string error = backend->Start();
  if (!error.empty()) {
    printLine(messages::BackendError(error));
    return 1;
  }
  // Stopped by a signal: everything served, and everything written unless
  // the output would not take it (then the status says so).
  const int status = backend->LinesNotWritten() > 0 ? 1 : 0;
  // A reload still loading is abandoned: ending the process here, without
  // running the destructors of static data, is what lets the stop not wait.
  if (reloader->Busy()) {
    std::fflush(stdout);
    _exit(status);
  }
  return status;
}

}  // namespace qel::cmd
