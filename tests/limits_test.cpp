// Resource limits the process must survive: few file descriptors under a
// crowd of clients, a flood of connections that are gone before they are
// served, and a language-server message too large to hold.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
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

bool isListening(std::string_view line) { return line.starts_with("QE Backend listening on :"); }
bool isOutcome(std::string_view line) {
  return line.starts_with("[ACCEPT] ") || line.starts_with("[DROP] ");
}
bool isAcceptError(std::string_view line) {
  return line.find(" Error accepting connection: ") != std::string_view::npos;
}

// The first processor this process may run on, as taskset names it.
std::string firstCpu() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &cpus)) return std::to_string(c);
    }
  }
  return "0";
}

// `qel run` on a fresh loopback port, under `limits` (prlimit options); when
// `oneCore`, pinned to one processor, so that it runs one serving thread
// whatever the machine.
class LimitedServer {
 public:
  LimitedServer(const std::string& limits, const std::string& policyBody = "", bool oneCore = false)
      : port_(FreeLoopbackPort()),
        script_("@listen " + std::to_string(port_) + "\n" + policyBody),
        server_(command(limits, oneCore)) {}
  int port() const { return port_; }
  ServerProcess& process() { return server_; }

 private:
  std::vector<std::string> command(const std::string& limits, bool oneCore) const {
    std::vector<std::string> args;
    if (oneCore) args = {"/usr/bin/taskset", "-c", firstCpu()};
    for (const char* a : {"/usr/bin/prlimit", limits.c_str(), "--", QEL_BINARY, "run"}) {
      args.emplace_back(a);
    }
    args.push_back(script_.path());
    return args;
  }

 public:
  bool started() { return server_.waitForLine(isListening, 10s).has_value(); }

 private:
  int port_;
  TempFile script_;
  ServerProcess server_;
};

// With 64 descriptors and a thousand clients connecting at once, every client
// is served: the server holds a descriptor only while it handles a peer.
TEST(Limits, ThousandClientsWithSixtyFourDescriptors) {
  RaiseOpenFileLimit();
  LimitedServer server("--nofile=64:64");
  ASSERT_TRUE(server.started()) << server.process().err();
  constexpr int kClients = 1000;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectLoopback(server.port());
    ASSERT_GE(fd, 0) << "client " << i;
    fds.push_back(fd);
  }
  int served = 0;
  for (int fd : fds) {
    served += ReadToEnd(fd) == kBanner;
    close(fd);
  }
  EXPECT_EQ(served, kClients);
  EXPECT_TRUE(server.process().waitForLines(isOutcome, kClients, 10s));
}

// With no descriptor to spare, accepting fails again and again: each failure
// is logged, but with a growing pause, not in a tight loop; once descriptors
// are free again, the clients that waited are served.
TEST(Limits, AcceptFailuresBackOffAndRecover) {
  LimitedServer server("--nofile=64:64", "", /*oneCore=*/true);
  ASSERT_TRUE(server.started()) << server.process().err();
  // One client served first: the server is then wholly set up, with every
  // descriptor of its own open and its accepts waiting.
  {
    const int fd = ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ReadToEnd(fd, 10s), kBanner);
    close(fd);
  }
  // Then no descriptor to spare: the limit drops to the lowest free number.
  const pid_t pid = server.process().pid();
  std::set<int> open;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoi(e.path().filename().string()));
  }
  int lowest = 0;
  while (open.count(lowest)) ++lowest;
  const rlimit tight{static_cast<rlim_t>(lowest), 64};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  // An accept that was already waiting when the limit dropped was submitted
  // under the old one, which the kernel keeps for it: each such accept still
  // takes a client. More clients than a serving thread waits for at once
  // under 64 descriptors leave some in the queue whatever the serving path.
  constexpr int kClients = 40;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectLoopback(server.port());  // completes in the kernel's queue
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  ASSERT_TRUE(server.process().waitForErrorLine(isAcceptError, 10s).has_value());
  std::this_thread::sleep_for(1500ms);
  const auto err = server.process().errBesidesFindings();
  const auto failures = std::count(err.begin(), err.end(), '\n');
  // One serving thread: back-off from 5 ms doubling to 1 s allows about nine
  // lines in this time; a retry loop without pause would log thousands.
  EXPECT_GE(failures, 2);
  EXPECT_LE(failures, 12) << err;

  rlimit relaxed{64, 64};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &relaxed, nullptr), 0);
  for (int fd : fds) {
    EXPECT_EQ(ReadToEnd(fd, 10s), kBanner);
    close(fd);
  }
}

// A hundred thousand clients connect and reset at once, before the server has
// read anything: every one is still judged and reported, and the server goes
// on serving. Clients go in batches no larger than the listen backlog: a
// connection the kernel had to refuse for a full backlog never reaches any
// server, and is not what this is about.
TEST(Limits, HundredThousandConnectionsGoneBeforeServed) {
  LimitedServer server("--nofile=1024:1024");
  ASSERT_TRUE(server.started()) << server.process().err();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kBatches = 10;  // sanitized builds serve far slower
#else
  constexpr int kBatches = 100;
#endif
  constexpr int kThreads = 4, kEach = 250;
  int made = 0;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          const int fd = ConnectLoopback(server.port());
          if (fd < 0) {
            ++failed;
            continue;
          }
          CloseWithReset(fd);  // no TIME_WAIT: 100,000 ports would run out
        }
      });
    }
    for (auto& c : clients) c.join();
    ASSERT_EQ(failed.load(), 0);
    made += kThreads * kEach;
    ASSERT_TRUE(server.process().waitForLines(isOutcome, made, 60s))
        << "batch " << b << ": " << server.process().lines().size() - 1 << " of " << made;
  }
  const int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadToEnd(fd), kBanner);
  close(fd);
}

// A Content-Length of 10^15 is skipped in pieces, never allocated.
TEST(Limits, LanguageServerHugeLengthStaysSmall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own memory use hides the server's";
#else
  // Plain fork, while this process is small, so the child's peak memory is
  // its own; the body is streamed from a small buffer.
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(in[0]);
    close(in[1]);
    execl(QEL_BINARY, QEL_BINARY, "lsp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  const std::string header = "Content-Length: 1000000000000000\r\n\r\n";
  bool wrote = write(in[1], header.data(), header.size()) == static_cast<ssize_t>(header.size());
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 200 && wrote; ++i) {  // 200 MB of the body, then the input ends
    wrote = write(in[1], chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  }
  close(in[1]);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak resident memory in KiB";
#endif
}

}  // namespace
}  // namespace qel::testing
