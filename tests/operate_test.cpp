// Operating a running server: live reload on SIGHUP and graceful stop on
// SIGTERM, end to end on loopback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server.hpp"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "QE Accepted Connection\n";

// Runs "$0" "$@" with $JOURNAL_STREAM naming its standard error.
constexpr const char* kAsJournal =
    "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2) exec \"$0\" \"$@\"";

bool isListening(std::string_view line) { return line.starts_with("QE Backend listening on :"); }

// A process's resident memory (VmRSS) in KiB, or -1.
long rssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class Operate : public ::testing::Test {
 protected:
  // `journal`: standard error is marked as the journal's stream, as the
  // service manager marks it ($JOURNAL_STREAM names its device and inode).
  void start(const std::string& body, bool journal = false) {
    port_ = FreeLoopbackPort();
    script_ = std::make_unique<TempFile>(withPort(body));
    std::vector<std::string> args{QEL_BINARY, "run", script_->path()};
    if (journal) args.insert(args.begin(), {"/bin/sh", "-c", kAsJournal});
    server_ = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server_->waitForLine(isListening, 10s)) << server_->err();
  }
  std::string withPort(const std::string& body) const {
    return "@listen " + std::to_string(port_) + "\n" + body;
  }
  void rewrite(const std::string& text) { std::ofstream(script_->path(), std::ios::trunc) << text; }
  void signal(int sig) { ASSERT_EQ(kill(server_->pid(), sig), 0); }
  // Sends SIGSTOP and waits until every thread of the server has stopped.
  void suspend() {
    signal(SIGSTOP);
    const std::string tasks = "/proc/" + std::to_string(server_->pid()) + "/task";
    for (int i = 0; i < 1000; ++i) {
      bool all = true;
      for (const auto& t : std::filesystem::directory_iterator(tasks)) {
        std::ifstream stat(t.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        all =
            all && close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
      }
      if (all) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "server did not stop";
  }
  std::string knock() {
    const int fd = ConnectLoopback(port_);
    if (fd < 0) return "<refused>";
    std::string got = ReadToEnd(fd);
    close(fd);
    return got;
  }
  std::optional<std::string> logged(std::string_view text) {
    return server_->waitForErrorLine(
        [&](std::string_view line) { return line.find(text) != std::string_view::npos; }, 10s);
  }

  int port_ = 0;
  std::unique_ptr<TempFile> script_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Operate, ReloadChangesDecisionsForNewConnections) {
  ASSERT_NO_FATAL_FAILURE(start("listener Open(conn) { accept }\n"));
  EXPECT_EQ(knock(), kBanner);
  rewrite(
      withPort("global blocked = '127.0.0.1'\n"
               "listener Closed(conn) { if conn.ip == blocked then drop end }\n"
               "listener Open(conn) { accept }\n"));
  // What the service manager runs before it asks for the reload.
  EXPECT_EQ(runQel({"check", "--reload", script_->path()}).exitStatus, 0);
  signal(SIGHUP);
  EXPECT_TRUE(logged("Policy reloaded: 2 listeners")) << server_->err();
  EXPECT_EQ(knock(), "");  // the new listeners and the new global, together
  EXPECT_TRUE(
      server_->waitForLine([](std::string_view l) { return l.starts_with("[DROP] "); }, 10s));
  // Standard output keeps only the backend's own lines.
  for (const auto& line : server_->lines()) {
    EXPECT_TRUE(isListening(line) || line.starts_with("[ACCEPT] ") || line.starts_with("[DROP] "))
        << line;
  }
}

// Under the service manager, standard error is the journal: each line
// carries its priority there, so a refused reload is an error.
TEST_F(Operate, LinesCarryJournalPriorities) {
  ASSERT_NO_FATAL_FAILURE(start("listener Open(conn) { acept\n accept }\n", true));
  const struct {
    std::string script;
    std::string line;  // what the line says, after its priority and time
    std::string priority;
  } rows[] = {
      {"", "error: `acept` stands alone", "<3>"},  // a finding at start-up (a misspelt keyword)
      {"listener (conn) { accept }\n", "Parse Error: ParseError:", "<3>"},
      {"listener (conn) { accept }\n", "Policy not reloaded", "<3>"},
      {"@listen 1\nlistener A(conn) { accept }\n", "needs a restart", "<4>"},
      {"listener A(conn) { accept }\nlistener B(conn) { drop }\n", "Policy reloaded: 2 listeners",
       "<5>"},
  };
  for (const auto& row : rows) {
    if (!row.script.empty()) {
      rewrite(row.script.starts_with("@listen") ? row.script : withPort(row.script));
      signal(SIGHUP);
    }
    const auto line = logged(row.line);
    ASSERT_TRUE(line) << row.line << "\n" << server_->err();
    EXPECT_TRUE(line->starts_with(row.priority)) << *line;
  }
}

// What the service manager hears on the socket it names: ready once the
// port is open, each reload bracketed with its outcome, the watchdog's
// pings, stopping.
TEST_F(Operate, TellsTheServiceManager) {
  port_ = FreeLoopbackPort();
  script_ = std::make_unique<TempFile>(withPort("listener Open(conn) { accept }\n"));
  const std::string path =
      (std::filesystem::path(script_->path()).parent_path() / "notify").string();
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  // The next message other than a watchdog ping; "" after `wait`.
  int pings = 0;
  const auto next = [&](int wait = 5000) -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{sock, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
      char buf[4096];
      const ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n <= 0) return "";
      std::string m(buf, static_cast<std::size_t>(n));
      if (m != "WATCHDOG=1") return m;
      ++pings;
    }
  };

  ServerProcess::Options options;
  options.environment = {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=100000"};
  server_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{QEL_BINARY, "run", script_->path()}, options);
  EXPECT_EQ(next(), "READY=1\nSTATUS=Serving 1 listener from " + script_->path());
  ASSERT_TRUE(server_->waitForLine(isListening, 10s)) << server_->err();
  EXPECT_EQ(knock(), kBanner);

  const struct {
    std::string script;
    std::string status;
  } reloads[] = {
      {withPort("listener (conn) { accept }\n"),
       "Policy not reloaded: the running policy stays in force: Parse Error: ParseError: "
       "expected type IDENT, got '(' at line 2, col 10"},
      {withPort("listener A(conn) { accept }\nlistener B(conn) { drop }\n"),
       "Policy reloaded: 2 listeners"},
  };
  for (const auto& r : reloads) {
    rewrite(r.script);
    signal(SIGHUP);
    const std::string reloading = next();
    EXPECT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
    EXPECT_EQ(next(), "READY=1\nSTATUS=" + r.status);
  }
  pings = 0;
  EXPECT_EQ(next(400), "");  // only pings meanwhile, every 50 ms
  EXPECT_GE(pings, 2);
  signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping: serving the connections in hand");
  EXPECT_EQ(server_->waitForExit(10s), 0);
  close(sock);
}

// `qel check`, run before a start or a reload, writes to the journal too.
TEST(Journal, CheckFindingsCarryPriorities) {
  TempFile script("listener A(conn) { x = 1 - 2\n acept\n}\n");
  const ProcessResult r = runProcess({"/bin/sh", "-c",
                                      "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec "
                                      "\"$0\" \"$@\"",
                                      QEL_BINARY, "check", script.path()});
  EXPECT_EQ(r.exitStatus, 1);
  std::vector<std::string> priorities;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) priorities.push_back(line.substr(0, 3));
  // The misspelt keyword is an error: only the policy that decides nothing is
  // a warning.
  EXPECT_EQ(priorities, (std::vector<std::string>{"<4>", "<3>", "<3>", "<3>"})) << r.out;
  const ProcessResult plain = runQel({"check", script.path()});
  EXPECT_EQ(plain.out.find("\n<"), std::string::npos) << plain.out;
  EXPECT_FALSE(plain.out.starts_with("<")) << plain.out;
}

TEST_F(Operate, BrokenPolicyKeepsTheRunningOne) {
  ASSERT_NO_FATAL_FAILURE(start("listener Open(conn) { accept }\n"));
  struct Broken {
    std::string script;
    std::string logLine;
  };
  const Broken broken[] = {
      {withPort("listener (conn) { accept }\n"),
       "Parse Error: ParseError: expected type IDENT, got '('"},
      {withPort("listener A(conn) { accept }\nlistener B(conn) { x = 1 - 2 }\n"),
       "Compile Error in listener B: unknown binary op -"},
      // Control characters from the script are escaped: no fake log line.
      {withPort("'\nPolicy reloaded: 99 listeners'"),
       "Parse Error: ParseError: unexpected token ''\\x0aPolicy reloaded: 99 listeners''"},
  };
  for (const Broken& b : broken) {
    rewrite(b.script);
    // `qel check --reload`, run by the service manager first, fails the reload.
    EXPECT_EQ(runQel({"check", "--reload", script_->path()}).exitStatus, 1) << b.script;
    signal(SIGHUP);
    EXPECT_TRUE(logged(b.logLine)) << server_->err();
    EXPECT_TRUE(logged("Policy not reloaded")) << server_->err();
    EXPECT_EQ(knock(), kBanner);
  }
  std::filesystem::remove(script_->path());
  signal(SIGHUP);
  EXPECT_TRUE(logged("Error reading file: " + script_->path() + ": No such file or directory"));
  EXPECT_EQ(knock(), kBanner);
  // Each refusal is also said in so many words (the last may still be on its way).
  auto refusals = [&] {
    const std::string err = server_->err();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = err.find("Policy not reloaded", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  for (int i = 0; i < 100 && refusals() < 4; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(refusals(), 4u) << server_->err();
  EXPECT_EQ(server_->err().find("\nPolicy reloaded: 99"), std::string::npos);
}

TEST_F(Operate, ChangedPortAndLabelNeedARestart) {
  ASSERT_NO_FATAL_FAILURE(start("@type edge\nlistener Open(conn) { accept }\n"));
  const int other = FreeLoopbackPort();
  rewrite("@listen " + std::to_string(other) + "\n@type core\nlistener Open(conn) { drop }\n");
  signal(SIGHUP);
  EXPECT_TRUE(logged("@listen " + std::to_string(other) + " needs a restart")) << server_->err();
  EXPECT_TRUE(logged("@type core needs a restart")) << server_->err();
  EXPECT_TRUE(logged("Policy reloaded: 1 listener"));
  EXPECT_EQ(knock(), "");  // the listeners changed; the port did not
}

// A burst of clients is interrupted by SIGTERM: the server exits with status
// 0, and every banner a client received has its console line.
TEST_F(Operate, StopDuringBurstLosesNoDecision) {
  ASSERT_NO_FATAL_FAILURE(start("listener Open(conn) { accept }\n"));
  std::atomic<bool> stop{false};
  std::atomic<int> banners{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      while (!stop) {
        const int fd = ConnectLoopback(port_, 2s);
        if (fd < 0) return;  // the server has stopped listening
        if (ReadToEnd(fd, 5s) == kBanner) ++banners;
        CloseWithReset(fd);
      }
    });
  }
  for (int i = 0; i < 1000 && banners.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  signal(SIGTERM);
  const auto status = server_->waitForExit(10s);
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  int accepted = 0;
  for (const auto& line : server_->lines()) accepted += line.starts_with("[ACCEPT] ");
  EXPECT_GT(banners.load(), 0);
  EXPECT_EQ(accepted, banners.load());
}

TEST_F(Operate, InterruptStopsLikeTerminate) {
  ASSERT_NO_FATAL_FAILURE(start("listener Open(conn) { accept }\n"));
  EXPECT_EQ(knock(), kBanner);
  signal(SIGINT);
  EXPECT_EQ(server_->waitForExit(10s), std::optional<int>(0));
  EXPECT_EQ(server_->lines().size(), 2u);
}

// Counts the lines of `text` that contain `what`.
std::size_t countLines(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// What the checker finds is logged at start-up and at every reload, on
// standard error only; a policy that has nothing to find logs nothing.
TEST_F(Operate, FindingsAreLoggedAtStartAndReload) {
  ASSERT_NO_FATAL_FAILURE(
      start("listener Gate(conn) { if conn.port == 22 then drop end accept }\n"));
  EXPECT_TRUE(logged(script_->path() + ":2:26: error: `conn.port` is a number")) << server_->err();
  rewrite(withPort("listener Gate(conn) {\n  dorp\n  accept\n}\n"));
  signal(SIGHUP);
  EXPECT_TRUE(logged(script_->path() + ":3:3: error: `dorp` stands alone")) << server_->err();
  EXPECT_TRUE(logged("Policy reloaded: 1 listener")) << server_->err();
  rewrite(withPort("listener Gate(conn) { accept }\n"));
  signal(SIGHUP);
  const auto reloads = [&] { return countLines(server_->err(), "Policy reloaded"); };
  for (int i = 0; i < 1000 && reloads() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reloads(), 2u) << server_->err();
  for (const auto& line : server_->lines()) {
    EXPECT_TRUE(isListening(line) || line.starts_with("[ACCEPT] ") || line.starts_with("[DROP] "))
        << line;
  }
  signal(SIGTERM);
  EXPECT_EQ(server_->waitForExit(10s), std::optional<int>(0));
  const std::string err = server_->err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;
}

// A reload from a file in a state that cannot be a policy leaves the running
// one in force, says why, and never holds up a stop.
TEST_F(Operate, ReloadRefusesFilesThatAreNoPolicy) {
  ASSERT_NO_FATAL_FAILURE(start("listener Open(conn) { accept }\n"));
  namespace fs = std::filesystem;
  const std::string path = script_->path();
  struct Row {
    std::string name;
    std::function<void()> make;  // leaves `path` in the state to reload from
    std::string why;             // what the log says
  };
  std::vector<Row> rows = {
      {"Empty", [&] { rewrite(""); }, "Reload refused: the new policy has no listener"},
      {"CutBeforeTheListeners", [&] { rewrite(withPort("global a = '1'\n")); },
       "Reload refused: the new policy has no listener"},
      {"Directory", [&] { fs::create_directory(path); }, path + ": not a regular file"},
      {"Fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, path + ": not a regular file"},
      {"LinkToDevZero", [&] { fs::create_symlink("/dev/zero", path); },
       path + ": not a regular file"},
      {"Oversized",
       [&] {
         rewrite(withPort("listener Open(conn) { accept }\n"));
         fs::resize_file(path, (256u << 20) + 1);  // sparse: costs no disk
       },
       path + ": larger than the limit of 268435456 bytes"},
  };
  if (geteuid() != 0) {  // root reads whatever the mode says
    rows.push_back({"Unreadable",
                    [&] {
                      rewrite(withPort("listener Open(conn) { accept }\n"));
                      fs::permissions(path, fs::perms::none);
                    },
                    path + ": Permission denied"});
  }
  std::size_t refusals = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(path);
    row.make();
    // `qel check --reload`, run by the service manager first, fails exactly
    // where the server refuses, giving the same reason.
    const ProcessResult checked = runQel({"check", "--reload", path});
    EXPECT_EQ(checked.exitStatus, 1);
    EXPECT_NE((checked.out + checked.err).find(row.why), std::string::npos)
        << checked.out << checked.err;
    signal(SIGHUP);
    ++refusals;
    const bool said = [&] {
      for (int i = 0; i < 200; ++i) {
        const std::string err = server_->err();
        if (countLines(err, "Policy not reloaded") >= refusals && countLines(err, row.why) >= 1)
          return true;
        std::this_thread::sleep_for(25ms);
      }
      return false;
    }();
    EXPECT_TRUE(said) << server_->err();
    EXPECT_EQ(knock(), kBanner);
  }
  fs::remove_all(path);
  signal(SIGTERM);
  EXPECT_EQ(server_->waitForExit(5s), std::optional<int>(0));
}

// Waits until process `pid` has blocked `sig` (the first thing qel does);
// false after a few seconds.
bool signalBlocked(pid_t pid, int sig) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ull << (sig - 1))) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A SIGHUP or SIGTERM that arrives while the server is still starting (here:
// loading a large policy) does not end it by surprise: it is acted on once
// serving begins.
TEST(OperateStartUp, SignalsWhileStartingWaitForServing) {
  struct Row {
    int sig;
    std::chrono::milliseconds after;  // after the process has begun to run its own code
  };
  const Row rows[] = {{SIGHUP, 0ms},  {SIGHUP, 1ms},  {SIGHUP, 5ms},
                      {SIGTERM, 0ms}, {SIGTERM, 1ms}, {SIGTERM, 5ms}};
  std::string listeners;
  for (int i = 0; i < 20000; ++i) {
    listeners += "listener L" + std::to_string(i) + "(conn) { if conn.ip == '10.0." +
                 std::to_string(i / 256) + "." + std::to_string(i % 256) + "' then drop end }\n";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(strsignal(row.sig)) + " after " + std::to_string(row.after.count()) +
                 " ms");
    const int port = FreeLoopbackPort();
    TempFile script("@listen " + std::to_string(port) + "\n" + listeners);
    ServerProcess server({QEL_BINARY, "run", script.path()});
    ASSERT_TRUE(signalBlocked(server.pid(), row.sig));
    std::this_thread::sleep_for(row.after);
    ASSERT_EQ(kill(server.pid(), row.sig), 0);
    if (row.sig == SIGTERM) {
      EXPECT_EQ(server.waitForExit(20s), std::optional<int>(0)) << server.err();
      EXPECT_TRUE(server.waitForLine(isListening, 1s)) << server.out();
      continue;
    }
    ASSERT_TRUE(server.waitForLine(isListening, 20s)) << server.err();
    EXPECT_TRUE(server.waitForErrorLine(
        [](std::string_view l) { return l.ends_with("Policy reloaded: 20000 listeners"); }, 20s))
        << server.err();
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadToEnd(fd), kBanner);
    close(fd);
  }
}

// Started with standard input, output and error closed, the server must not
// hand those numbers to its socket or its peers: a peer receives the banner
// or nothing, never a console line.
TEST(OperateStartUp, ClosedStandardDescriptorsReachNoPeer) {
  struct Row {
    std::string listener;
    std::string received;
  };
  const Row rows[] = {{"listener Open(conn) { accept }\n", kBanner},
                      {"listener Shut(conn) { drop }\n", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.listener);
    const int port = FreeLoopbackPort();
    TempFile script("@listen " + std::to_string(port) + "\n" + row.listener);
    ServerProcess server({QEL_BINARY, "run", script.path()}, {.closeStandard = true});
    for (int i = 0; i < 4; ++i) {
      int fd = -1;
      for (int tries = 0; tries < 400 && fd < 0; ++tries) {
        fd = ConnectLoopback(port, 1s);
        if (fd < 0) std::this_thread::sleep_for(25ms);  // still starting
      }
      ASSERT_GE(fd, 0);
      EXPECT_EQ(ReadToEnd(fd), row.received);
      close(fd);
    }
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.waitForExit(10s), std::optional<int>(0));
  }
}

// A policy that builds text without bound: each run faults at its budget,
// the peer is dropped at once, and the server goes on serving.
TEST_F(Operate, HostileRunsDropThePeerAndServingGoesOn) {
  std::string grow = "listener Grow(conn) {\n  s = conn.ip\n";
  for (int i = 0; i < 40; ++i) grow += "  s = s + s\n";
  grow += "  accept\n}\n";
  ASSERT_NO_FATAL_FAILURE(start(grow));
  std::vector<std::thread> clients;
  std::atomic<int> dropped{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) dropped += knock() == "";
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(dropped.load(), 40);
  rewrite(withPort("listener Open(conn) { accept }\n"));
  signal(SIGHUP);
  EXPECT_TRUE(logged("Policy reloaded: 1 listener"));
  EXPECT_EQ(knock(), kBanner);
}

// Stopped while clients wait in the kernel's queue (the server is suspended,
// so none has been accepted yet): a stop still serves every one of them, and
// ends. The clients wake accepts that have not run when the stop calls them
// off, which happens now and then: a few servers, to meet it more often.
TEST_F(Operate, StopServesWhatIsAlreadyQueued) {
  constexpr int kServers = 5, kClients = 50;
  for (int round = 0; round < kServers; ++round) {
    SCOPED_TRACE("server " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(start("listener Open(conn) { accept }\n"));
    ASSERT_NO_FATAL_FAILURE(suspend());
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
      const int fd = ConnectLoopback(port_);  // completes in the kernel's queue
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    signal(SIGTERM);
    signal(SIGCONT);
    for (int fd : fds) {
      EXPECT_EQ(ReadToEnd(fd, 10s), kBanner);
      close(fd);
    }
    ASSERT_EQ(server_->waitForExit(10s), std::optional<int>(0));
    std::size_t lines = 0;
    for (const auto& line : server_->lines()) lines += line.starts_with("[ACCEPT] ");
    EXPECT_EQ(lines, static_cast<std::size_t>(kClients));
  }
}

// A second stop signal ends the process at once, with 128 + its number.
// Signals sent to a suspended process are taken lowest number first: SIGINT
// (2) starts the stop, SIGTERM (15) ends it.
TEST_F(Operate, SecondStopSignalEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start("listener Open(conn) { accept }\n"));
  ASSERT_NO_FATAL_FAILURE(suspend());
  signal(SIGTERM);
  signal(SIGINT);
  signal(SIGCONT);
  EXPECT_EQ(server_->waitForExit(10s), std::optional<int>(128 + SIGTERM));
}

// Reloads while clients keep connecting: every client gets exactly one of
// the outcomes, and every banner has its line.
TEST_F(Operate, ReloadWhileConnectionsAreInFlight) {
  ASSERT_NO_FATAL_FAILURE(start("listener Open(conn) { accept }\n"));
  std::atomic<bool> stop{false};
  std::atomic<int> banners{0}, silent{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop) {
        const int fd = ConnectLoopback(port_, 2s);
        if (fd < 0) continue;
        const std::string got = ReadToEnd(fd, 5s);
        (got == kBanner ? banners : silent)++;
        EXPECT_TRUE(got == kBanner || got.empty()) << got;
        CloseWithReset(fd);
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    rewrite(
        withPort(i % 2 ? "listener Open(conn) { accept }\n" : "listener Shut(conn) { drop }\n"));
    signal(SIGHUP);
    std::this_thread::sleep_for(30ms);
  }
  stop = true;
  for (auto& c : clients) c.join();
  signal(SIGTERM);
  EXPECT_EQ(server_->waitForExit(10s), std::optional<int>(0));
  int accepted = 0, dropped = 0;
  for (const auto& line : server_->lines()) {
    accepted += line.starts_with("[ACCEPT] ");
    dropped += line.starts_with("[DROP] ");
  }
  EXPECT_EQ(accepted, banners.load());
  EXPECT_EQ(dropped, silent.load());
}

// Sets decide by the peer's real address and port: each client binds its
// own loopback source (127.a.b.c, ::1, a chosen port) before it connects.
class Sets : public Operate {
 protected:
  std::string folder() const { return script_->path().substr(0, script_->path().rfind('/')); }
  void writeSetFile(const std::string& text) {
    // Written whole, then renamed over the old one, as an operator's tools do.
    const std::string tmp = folder() + "/blocked.txt.new";
    std::ofstream(tmp, std::ios::trunc) << text;
    std::filesystem::rename(tmp, folder() + "/blocked.txt");
  }
  std::string knockFrom(const std::string& source, int sourcePort = 0) {
    const int fd = ConnectFrom(source, sourcePort, port_);
    if (fd < 0) return "<refused>";
    std::string got = ReadToEnd(fd);
    CloseWithReset(fd);
    return got;
  }
  static constexpr const char* kPolicy =
      "global office = '127.0.3.0/24, 127.0.4.1'\n"
      "global blocked = new AddressSet('blocked.txt')\n"
      "listener Block(conn) { if conn.ip in blocked then drop end }\n"
      "listener Ports(conn) { if conn.port in PORTS then drop end }\n"
      "listener Office(conn) { if conn.ip in office then accept else drop end }\n";
  std::string policyWithPorts(int port) {
    std::string text = kPolicy;
    text.replace(text.find("PORTS"), 5, "'" + std::to_string(port) + ", 1-2'");
    return text;
  }
};

TEST_F(Sets, InlineFileAndPortSetsDecide) {
  const int chosenPort = FreeLoopbackPort();
  ASSERT_GT(chosenPort, 0);
  script_ = std::make_unique<TempFile>("");  // the folder for the set file
  writeSetFile("# blocked hosts\n127.0.3.66\n::1\n");
  port_ = FreeLoopbackPort();
  rewrite(withPort(policyWithPorts(chosenPort)));
  server_ =
      std::make_unique<ServerProcess>(std::vector<std::string>{QEL_BINARY, "run", script_->path()});
  ASSERT_TRUE(server_->waitForLine(isListening, 10s)) << server_->err();
  EXPECT_EQ(knockFrom("127.0.3.5"), kBanner);         // in the office range
  EXPECT_EQ(knockFrom("127.0.4.1"), kBanner);         // an office address
  EXPECT_EQ(knockFrom("127.0.4.2"), "");              // neither
  EXPECT_EQ(knockFrom("127.0.3.66"), "");             // blocked by the file
  EXPECT_EQ(knockFrom("::1"), "");                    // IPv6, blocked by the file
  EXPECT_EQ(knockFrom("127.0.3.5", chosenPort), "");  // an office address, from a blocked port
  EXPECT_TRUE(server_->waitForLine(
      [](std::string_view l) { return l.starts_with("[DROP] Connection from [::1]:"); }, 10s));
  EXPECT_EQ(server_->err().find("faulted"), std::string::npos) << server_->err();
}

TEST_F(Sets, ReloadReadsTheSetFileAgain) {
  script_ = std::make_unique<TempFile>("");
  writeSetFile("127.0.3.10\n");
  port_ = FreeLoopbackPort();
  rewrite(withPort(policyWithPorts(1)));
  server_ =
      std::make_unique<ServerProcess>(std::vector<std::string>{QEL_BINARY, "run", script_->path()});
  ASSERT_TRUE(server_->waitForLine(isListening, 10s)) << server_->err();
  EXPECT_EQ(knockFrom("127.0.3.10"), "");
  EXPECT_EQ(knockFrom("127.0.3.11"), kBanner);

  // Clients keep connecting while the file changes and the policy reloads:
  // each gets a decision, none is refused or left waiting.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, lost{0};
  std::thread client([&] {
    while (!stop) {
      const int fd = ConnectFrom("127.0.3.12", 0, port_, 2s);
      if (fd < 0) {
        ++lost;
        continue;
      }
      (ReadToEnd(fd, 5s) == kBanner ? answered : lost)++;
      CloseWithReset(fd);
    }
  });
  writeSetFile("127.0.3.11\n");
  signal(SIGHUP);
  EXPECT_TRUE(logged("Policy reloaded: 3 listeners")) << server_->err();
  EXPECT_EQ(knockFrom("127.0.3.10"), kBanner);
  EXPECT_EQ(knockFrom("127.0.3.11"), "");

  // A set file that no longer reads keeps the running policy, and says why.
  writeSetFile("127.0.3.11\n127.0.3.300\n");
  signal(SIGHUP);
  EXPECT_TRUE(logged("Set Error in global blocked: " + folder() +
                     "/blocked.txt: line 2: '127.0.3.300' is not an address or prefix"))
      << server_->err();
  EXPECT_TRUE(logged("Policy not reloaded")) << server_->err();
  EXPECT_EQ(knockFrom("127.0.3.11"), "");
  std::filesystem::remove(folder() + "/blocked.txt");
  signal(SIGHUP);
  EXPECT_TRUE(logged("/blocked.txt: No such file or directory")) << server_->err();
  EXPECT_EQ(knockFrom("127.0.3.11"), "");  // never an empty set
  stop = true;
  client.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(lost.load(), 0);
}

// A set file emptied by accident (a feed job that truncated it and failed)
// is refused at a reload: the running set keeps deciding. A file holding
// only a comment empties the set on purpose. Each file's entries are counted
// on standard error at start-up and at every reload, never on the console.
TEST_F(Sets, AnEmptiedSetFileIsRefusedAtReload) {
  script_ = std::make_unique<TempFile>("");
  writeSetFile("; blocked peers\n127.0.0.2 127.0.3.20-127.0.3.29 ; in the office range\n");
  port_ = FreeLoopbackPort();
  rewrite(withPort(policyWithPorts(1)));
  server_ =
      std::make_unique<ServerProcess>(std::vector<std::string>{QEL_BINARY, "run", script_->path()});
  ASSERT_TRUE(server_->waitForLine(isListening, 10s)) << server_->err();
  EXPECT_TRUE(logged("Set blocked: 2 entries")) << server_->err();
  EXPECT_EQ(knockFrom("127.0.3.25"), "");  // in the office, and blocked
  EXPECT_EQ(knockFrom("127.0.3.5"), kBanner);

  // Truncated in place, as `: > blocked.txt` does.
  std::ofstream(folder() + "/blocked.txt", std::ios::trunc).close();
  signal(SIGHUP);
  const std::string refusal = "Reload refused: the file of set blocked, " + folder() +
                              "/blocked.txt, is empty, and the running set holds 2 entries; to "
                              "empty a set on purpose, leave a comment in its file (`# empty`)";
  EXPECT_TRUE(logged(refusal)) << server_->err();
  EXPECT_TRUE(logged("Policy not reloaded")) << server_->err();
  EXPECT_EQ(knockFrom("127.0.3.25"), "");
  EXPECT_EQ(knockFrom("127.0.0.2"), "");
  // `qel check --reload`, which the service manager runs first, refuses it too.
  const ProcessResult checked = runQel({"check", "--reload", script_->path()});
  EXPECT_EQ(checked.exitStatus, 1);
  EXPECT_NE(checked.out.find(": error: Reload refused: the file of set blocked, " + folder() +
                             "/blocked.txt, is empty; to empty a set on purpose"),
            std::string::npos)
      << checked.out;

  writeSetFile("# nothing blocked for now\n");
  signal(SIGHUP);
  EXPECT_TRUE(logged("Set blocked: 0 entries (was 2)")) << server_->err();
  EXPECT_TRUE(logged("Policy reloaded: 3 listeners")) << server_->err();
  EXPECT_EQ(knockFrom("127.0.3.25"), kBanner);
  // A set that holds nothing may be emptied again.
  std::ofstream(folder() + "/blocked.txt", std::ios::trunc).close();
  signal(SIGHUP);
  EXPECT_TRUE(logged("Set blocked: 0 entries (was 0)")) << server_->err();

  for (const std::string& line : server_->lines()) {
    EXPECT_TRUE(line.starts_with("[") || isListening(line)) << line;
  }
}

TEST(SetsStartUp, ASetThatDoesNotReadEndsStartUp) {
  const struct {
    const char* name;
    const char* policy;
    const char* says;  // on standard error
  } cases[] = {
      {"MissingFile", "global b = new AddressSet('none.txt')\nlistener A(conn) { accept }\n",
       "/none.txt: No such file or directory"},
      {"MalformedLiteral",
       "listener A(conn) {\n  if conn.ip in '10.0.0.0/8 10.0.0.0/33' then drop end\n}\n",
       "Compile Error in listener A: line 2, col 29: malformed set: '10.0.0.0/33' is not an "
       "address or prefix: the length is above 32"},
      {"MalformedGlobal",
       "global g = '22, x'\nlistener A(conn) { if conn.port in g then drop end }\n",
       "Set Error in global g: malformed set: offset 4: 'x' is not a port or port range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile script(c.policy);
    ServerProcess server({QEL_BINARY, "run", script.path()});
    EXPECT_EQ(server.waitForExit(10s), std::optional<int>(1));
    EXPECT_NE(server.err().find(c.says), std::string::npos) << server.err();
    EXPECT_EQ(server.out(), "");
  }
}

// A reload lets go of the old policy's memory: after a large policy (tens
// of MB of script, hundreds of MB loaded) and a small one again, the
// server's resident memory falls back near where it started. The slack is
// glibc's: malloc_trim returns every free page except the free top of a
// thread's arena, which is at most one 64 MiB heap. Without the trim, the
// large policy's memory would stay resident.
TEST_F(Operate, ReloadGivesALargePolicysMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "the sanitizer's allocator keeps freed memory (quarantine) and ignores malloc_trim";
#endif
  const std::string small = "listener Open(conn) { accept }\n";
  ASSERT_NO_FATAL_FAILURE(start(small));
  EXPECT_EQ(knock(), kBanner);  // every serving thread has started
  const long startKb = rssKb(server_->pid());
  ASSERT_GT(startKb, 0);
  const long boundKb = 3 * startKb + 64 * 1024;

  std::string large;
  int listeners = 0;
  for (; large.size() < 20'000'000; ++listeners) {
    large += "listener L" + std::to_string(listeners) + "(conn) { if conn.ip == '10." +
             std::to_string(listeners >> 16 & 255) + "." + std::to_string(listeners >> 8 & 255) +
             "." + std::to_string(listeners & 255) + "' then drop end }\n";
  }
  rewrite(withPort(large));
  large = std::string();
  signal(SIGHUP);
  ASSERT_TRUE(logged("Policy reloaded: " + std::to_string(listeners) + " listeners"))
      << server_->err();
  EXPECT_EQ(knock(), kBanner);
  const long largeKb = rssKb(server_->pid());
  ASSERT_GT(largeKb, boundKb) << "the large policy must take more than the bound to show anything";

  rewrite(withPort(small));
  signal(SIGHUP);
  ASSERT_TRUE(server_->waitForErrorLine(
      [](std::string_view l) { return l.ends_with("Policy reloaded: 1 listener"); }, 20s));
  EXPECT_EQ(knock(), kBanner);
  // The serving threads let go as soon as the reload wakes them; freeing
  // hundreds of thousands of listeners takes a moment.
  long nowKb = rssKb(server_->pid());
  for (int i = 0; i < 400 && nowKb > boundKb; ++i) {
    std::this_thread::sleep_for(50ms);
    nowKb = rssKb(server_->pid());
  }
  EXPECT_LE(nowKb, boundKb) << "started at " << startKb << " KiB, " << largeKb
                            << " KiB with the large policy";
}

// A peer that keeps sending is served like any other and cannot hold a
// serving thread: its banner comes, and so does the next peer's.
TEST_F(Operate, PeerThatKeepsSendingIsServed) {
  ASSERT_NO_FATAL_FAILURE(start("listener Open(conn) { accept }\n"));
  const int talker = ConnectLoopback(port_);
  ASSERT_GE(talker, 0);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string chunk(16384, 'x');
    while (!stop && send(talker, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  EXPECT_EQ(knock(), kBanner);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = recv(talker, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got.substr(0, kBanner.size()), kBanner);
  stop = true;
  sender.join();
  close(talker);
}

// The server's standard output is a pipe the test holds: whether it is read
// slowly, not at all or closed, no serving thread stalls on it, memory stays
// bounded, no line is lost while the pipe lives, and a stop always ends.
class OutputKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    port_ = FreeLoopbackPort();
    script_ = std::make_unique<TempFile>("@listen " + std::to_string(port_) +
                                         "\nlistener Open(conn) { accept }\n");
  }
  void TearDown() override {
    stopReading();
    for (int fd : pipe_) {
      if (fd >= 0) close(fd);
    }
  }
  void startServer() {
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{QEL_BINARY, "run", script_->path()},
        ServerProcess::Options{.stdoutFd = pipe_[1]});
    close(pipe_[1]);
    pipe_[1] = -1;
  }
  // Connects until one client gets the banner (the server is up).
  void waitServing() {
    for (int i = 0; i < 400; ++i) {
      if (knock(1s) == kBanner) {
        ++banners_;
        return;
      }
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "server not serving: " << server_->err();
  }
  std::string knock(std::chrono::milliseconds wait = 5s) {
    const int fd = ConnectLoopback(port_, 1s);
    if (fd < 0) return "<refused>";
    std::string got = ReadToEnd(fd, wait);
    CloseWithReset(fd);
    return got;
  }
  // Reads the pipe on a thread, `chunk` bytes at a time with `pause` between.
  void startReading(std::size_t chunk, std::chrono::microseconds pause) {
    reader_ = std::thread([this, chunk, pause] {
      std::vector<char> buf(chunk);
      for (;;) {
        const ssize_t n = read(pipe_[0], buf.data(), buf.size());
        if (n <= 0) return;
        {
          std::lock_guard lock(mu_);
          read_.append(buf.data(), static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(pause);
      }
    });
  }
  void stopReading() {
    if (reader_.joinable()) reader_.join();  // ends when the server's end closes
  }
  std::size_t acceptLines() {
    std::lock_guard lock(mu_);
    return countLines(read_, "[ACCEPT] Connection from ");
  }
  long serverRssKb() { return rssKb(server_->pid()); }

  int pipe_[2] = {-1, -1};
  int port_ = 0;
  std::unique_ptr<TempFile> script_;
  std::unique_ptr<ServerProcess> server_;
  std::thread reader_;
  std::mutex mu_;
  std::string read_;
  std::size_t banners_ = 0;
};

// Non-blocking and read slowly: every line arrives.
TEST_F(OutputKinds, NonBlockingPipeReadSlowly) {
  ASSERT_EQ(fcntl(pipe_[1], F_SETFL, fcntl(pipe_[1], F_GETFL) | O_NONBLOCK), 0);
  ASSERT_NO_FATAL_FAILURE(startServer());
  startReading(512, 200us);
  ASSERT_NO_FATAL_FAILURE(waitServing());
  for (int i = 0; i < 3000; ++i) banners_ += knock() == kBanner;
  kill(server_->pid(), SIGTERM);
  EXPECT_EQ(server_->waitForExit(20s), std::optional<int>(0)) << server_->err();
  stopReading();
  EXPECT_EQ(acceptLines(), banners_);
  EXPECT_EQ(server_->errBesidesFindings(), "");
}

// Nobody reads: the lines queue up to a bound, then serving waits (a client
// is accepted by the kernel but not served); once the pipe is read again,
// the waiting client is served and every line arrives.
TEST_F(OutputKinds, PipeNobodyReadsMakesServingWait) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(waitServing());
  // Measured from what the server holds once serving: its threads (one a
  // CPU) and, under a sanitizer, their shadow memory depend on the machine.
  const long startKb = serverRssKb();
  ASSERT_GT(startKb, 0);
  std::string last;
  for (int i = 0; i < 40000; ++i) {
    last = knock(300ms);
    if (last != kBanner) break;
    ++banners_;
  }
  ASSERT_EQ(last, "") << "serving never waited";
  EXPECT_GE(banners_, 16384u);  // the queue's bound, after the pipe's own buffer
  EXPECT_LT(serverRssKb() - startKb, 64 * 1024) << "started at " << startKb << " KiB";
  const int waiting = ConnectLoopback(port_);
  ASSERT_GE(waiting, 0);
  startReading(65536, 0us);
  EXPECT_EQ(ReadToEnd(waiting, 10s), kBanner);
  ++banners_;
  close(waiting);
  kill(server_->pid(), SIGTERM);
  EXPECT_EQ(server_->waitForExit(20s), std::optional<int>(0)) << server_->err();
  stopReading();
  // The client that timed out waiting was served later: its line is there too.
  EXPECT_EQ(acceptLines(), banners_ + 1);
}

// Nobody reads at all: a stop still ends (after its deadline), says how many
// lines could not be written, and does not claim success.
TEST_F(OutputKinds, StopWithAnUnreadPipeEndsAndCounts) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(waitServing());
  for (int i = 0; i < 3000; ++i) banners_ += knock() == kBanner;
  const auto asked = std::chrono::steady_clock::now();
  kill(server_->pid(), SIGTERM);
  // A reload asked for while the stop waits for the output is ignored.
  std::this_thread::sleep_for(200ms);
  kill(server_->pid(), SIGHUP);
  EXPECT_EQ(server_->waitForExit(20s), std::optional<int>(1));
  EXPECT_EQ(server_->err().find("Policy reloaded"), std::string::npos) << server_->err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  EXPECT_NE(server_->err().find("console lines not written"), std::string::npos) << server_->err();
  startReading(65536, 0us);
  stopReading();
  EXPECT_LT(acceptLines(), banners_);
}

// Closed: said once on standard error; peers are served all the same.
TEST_F(OutputKinds, ClosedOutputIsReportedOnce) {
  close(pipe_[0]);
  pipe_[0] = -1;
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(waitServing());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(knock(), kBanner);
  kill(server_->pid(), SIGTERM);
  EXPECT_EQ(server_->waitForExit(20s), std::optional<int>(1));
  EXPECT_EQ(countLines(server_->err(), "Error writing to standard output: Broken pipe"), 1u)
      << server_->err();
}

}  // namespace
}  // namespace qel::testing
