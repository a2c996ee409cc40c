// Operating a running server: live reload on SIGHUP and graceful stop on
// SIGTERM, end to end on loopback.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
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

class Operate : public ::testing::Test {
 protected:
  void start(const std::string& body) {
    port_ = FreeLoopbackPort();
    script_ = std::make_unique<TempFile>(withPort(body));
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{QEL_BINARY, "run", script_->path()});
    ASSERT_TRUE(server_->waitForLine(isListening, 10s)) << server_->err();
  }
  std::string withPort(const std::string& body) const {
    return "@listen " + std::to_string(port_) + "\n" + body;
  }
  void rewrite(const std::string& text) { std::ofstream(script_->path(), std::ios::trunc) << text; }
  void signal(int sig) { ASSERT_EQ(kill(server_->pid(), sig), 0); }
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
  };
  for (const Broken& b : broken) {
    rewrite(b.script);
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
  for (int i = 0; i < 100 && refusals() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(refusals(), 3u) << server_->err();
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
  std::this_thread::sleep_for(300ms);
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

}  // namespace
}  // namespace qel::testing
