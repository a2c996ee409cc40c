// A long-running child process (such as `qel run`) whose output is read while
// it runs, for end-to-end tests of the network service.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qel::testing {

// Starts `args[0]` with `args`, standard input from /dev/null, both outputs
// collected by a reader thread. The destructor kills the child (SIGKILL, by
// its PID) if it is still running and reaps it, also when a test failed.
class ServerProcess {
 public:
  struct Options {
    // Standard input, opened read-only (a directory gives one that cannot be read).
    std::string stdinPath = "/dev/null";
    // When not -1, the child's standard output is this descriptor (not collected).
    int stdoutFd = -1;
    // Start the child with descriptors 0, 1 and 2 closed (nothing is collected).
    bool closeStandard = false;
    // Added to the child's environment, "NAME=value" each; one replaces a
    // variable of the same name.
    std::vector<std::string> environment = {};
  };
  explicit ServerProcess(const std::vector<std::string>& args);
  ServerProcess(const std::vector<std::string>& args, const std::string& stdinPath);
  ServerProcess(const std::vector<std::string>& args, const Options& options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a complete standard-output line (without its line feed)
  // satisfies `match`, and gives the first such line; nullopt after `timeout`
  // or when the output ended without one.
  std::optional<std::string> waitForLine(const std::function<bool(std::string_view)>& match,
                                         std::chrono::milliseconds timeout);
  // Waits until at least `count` complete standard-output lines satisfy
  // `match`; false after `timeout` or when the output ended first.
  bool waitForLines(const std::function<bool(std::string_view)>& match, std::size_t count,
                    std::chrono::milliseconds timeout);
  // The same for standard error.
  std::optional<std::string> waitForErrorLine(const std::function<bool(std::string_view)>& match,
                                              std::chrono::milliseconds timeout);

  // Complete standard-output lines so far, without their line feeds.
  std::vector<std::string> lines() const;
  // Everything written so far to standard output / standard error.
  std::string out() const;
  std::string err() const;
  // Standard error without the lines that report what the checker found in
  // the policy ("... FILE:LINE:COL: warning: ... [code]").
  std::string errBesidesFindings() const;

  // Waits for the child to end by itself: its exit status (128 + signal
  // number when a signal ended it), or nullopt after `timeout`. Once it has
  // ended, all of its output has been collected.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  void readLoop(int outFd, int errFd);
  static std::vector<std::string> splitLines(const std::string& text);
  std::optional<std::string> waitFor(bool fromErr,
                                     const std::function<bool(std::string_view)>& match,
                                     std::size_t count, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outputClosed_ = false;
  std::thread reader_;
};

}  // namespace qel::testing
