/*
 * Keeps a server running in the background of a test and lets the test wait for its output or its
 * exit. The constructor spawns the child and starts a reader thread, which appends both pipes to
 * out_ and err_ under mu_ and signals changed_ after each change. The waiting methods scan that
 * text and sleep on changed_ until a match, the end of output or a deadline. The destructor kills
 * a child not yet reaped, joins the reader and only then looks through the error text.
 */
#include "tests/support/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace qel::testing {

ServerProcess::ServerProcess(const std::vector<std::string>& args)
    : ServerProcess(args, Options{}) {}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::string& stdinPath)
    : ServerProcess(args, Options{.stdinPath = stdinPath}) {}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const Options& options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child starts without descriptors 0 to 2, and stdinPath and stdoutFd are not used. Neither
  // pipe then has a writer once the parent closes its ends, so the reader finishes at once with no
  // text.
  if (options.closeStandard) {
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath.c_str(), O_RDONLY, 0);
    // When the caller supplies a descriptor, standard output goes there and out_ stays empty.
    posix_spawn_file_actions_adddup2(&actions, options.stdoutFd >= 0 ? options.stdoutFd : out[1],
                                     1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    // Compares whole names up to the equals sign: an added "A=1" removes an inherited "A=0" but
    // leaves "AB=0".
    const bool replaced = std::any_of(
        options.environment.begin(), options.environment.end(), [&](const std::string& added) {
          const auto eq = added.find('=');
          return var.substr(0, var.find('=')) == std::string_view(added).substr(0, eq);
        });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& added : options.environment) envp.push_back(const_cast<char*>(added.c_str()));
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held these write ends, the reader would never see the end of output.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0]);
  }
  // From here the reader thread owns both read ends and closes them itself.
  reader_ = std::thread([this, o = out[0], e = err[0]] { readLoop(o, e); });
}

ServerProcess::~ServerProcess() {
  // The kill has to precede the join, because the reader polls without a timeout. A reaped child
  // is skipped since its process id may already belong to another process.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // The child is gone, so both pipes reach their end and the reader stops.
  if (reader_.joinable()) reader_.join();
  // A sanitizer's report in the child is a fault of the server under test,
  // whatever the test itself checked.
  for (const char* mark : {"Sanitizer:", "runtime error:"}) {
    // No lock is needed after the join, as nothing else writes err_ any more.
    if (err_.find(mark) != std::string::npos) {
      ADD_FAILURE() << "the server's standard error holds a sanitizer report:\n" << err_;
      break;
    }
  }
}

void ServerProcess::readLoop(int outFd, int errFd) {
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      // The read happens before the lock is taken, so tests looking at the text are not held up by
      // it.
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (r > 0) {
        (fd == outFd ? out_ : err_).append(buf, static_cast<std::size_t>(r));
      } else {
        close(fd);
        (fd == outFd ? outFd : errFd) = -1;
      }
      changed_.notify_all();
    }
  }
  // Descriptors are still open here only if poll failed.
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  std::lock_guard lock(mu_);
  // Set after the last append, so whoever sees it true under the lock sees the complete output.
  outputClosed_ = true;
  changed_.notify_all();
}

std::vector<std::string> ServerProcess::splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last newline is left out, as it may be a line still being written: "a\nb" gives
  // only "a".
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

std::optional<std::string> ServerProcess::waitFor(
    bool fromErr, const std::function<bool(std::string_view)>& match, std::size_t count,
    std::chrono::milliseconds timeout) {
  // Each call scans from the start of the output, so lines printed before the call count too. The
  // predicate runs with mu_ held and must not call methods that lock it, such as out() or lines().
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  std::size_t scanned = 0, found = 0;  // bytes already looked at, matches among them
  std::optional<std::string> first;
  for (;;) {
    const std::string& text = fromErr ? err_ : out_;
    // scanned moves only past complete lines, so a half-received line is looked at again from its
    // beginning once more text arrives.
    for (std::size_t nl; (nl = text.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
      const std::string_view line = std::string_view(text).substr(scanned, nl - scanned);
      if (match(line)) {
        // Copied, because the view points into a string that the reader may reallocate once the
        // lock is released.
        if (!first) first = std::string(line);
        if (++found >= count) return first;
      }
    }
    // Tested after the scan, so lines that arrived just before the end or the deadline still
    // match, and a zero timeout still checks what is already there.
    if (outputClosed_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    changed_.wait_until(lock, deadline);
  }
}

std::optional<std::string> ServerProcess::waitForLine(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout) {
  return waitFor(false, match, 1, timeout);
}

bool ServerProcess::waitForLines(const std::function<bool(std::string_view)>& match,
                                 std::size_t count, std::chrono::milliseconds timeout) {
  // waitFor returns only upon a match, so asking it for zero lines would wait for one.
  if (count == 0) return true;
  return waitFor(false, match, count, timeout).has_value();
}

std::optional<std::string> ServerProcess::waitForErrorLine(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout) {
  return waitFor(true, match, 1, timeout);
}

std::vector<std::string> ServerProcess::lines() const {
  std::lock_guard lock(mu_);
  return splitLines(out_);
}

std::string ServerProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ServerProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string ServerProcess::errBesidesFindings() const {
  // Works on a copy, so the lock is not held during the scan.
  const std::string all = err();
  std::string kept;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    // Moves one past the newline so that kept lines retain it; an unfinished last line runs to the
    // end of the text.
    nl = nl == std::string::npos ? all.size() : nl + 1;
    const std::string_view line = std::string_view(all).substr(start, nl - start);
    // Both marks are required: "x: warning: y [z]" is dropped, while "x: warning: y" without the
    // closing bracket is kept.
    const bool finding = (line.find(": warning: ") != std::string_view::npos ||
                          line.find(": error: ") != std::string_view::npos) &&
                         (line.ends_with("]\n") || line.ends_with("]"));
    if (!finding) kept += line;
    start = nl;
  }
  return kept;
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      // waitpid has no timeout of its own, so the child is checked without blocking every 5 ms
      // until the deadline.
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Later calls skip the wait and return the stored status, and the destructor no longer
        // sends a signal.
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      // The child is still running and unreaped here, so the caller may wait again.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The child has ended: its pipes close, so the reader finishes soon.
  std::unique_lock lock(mu_);
  // Lets a test read the final output right after this call. The wait is bounded because a process
  // started by the child can hold the pipes open; the status is returned either way.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return outputClosed_; });
  return status_;
}

}  // namespace qel::testing
