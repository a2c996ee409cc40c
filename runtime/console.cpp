#include "runtime/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stdlib/log.hpp"

namespace qel::runtime {

using namespace std::chrono_literals;

Console::Console(int fd) : fd_(fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;  // a bad descriptor: the first write says so
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::Socket;  // send with MSG_DONTWAIT never blocks
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    kind_ = Kind::Pipe;
    // A file description of our own, so that making it non-blocking does
    // not change the descriptor we share with the parent and its children.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    nonBlockingFd_ = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  // Regular files take every write at once.
}

Console::~Console() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  handOver_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (nonBlockingFd_ >= 0) close(nonBlockingFd_);
}

void Console::WriteLines(std::string_view lines, std::size_t count) {
  if (count == 0) return;
  std::unique_lock lock(mu_);
  if (broken_) {
    lost_ += count;
    return;
  }
  pending_.append(lines);
  pendingLines_ += count;
  if (writing_) return;  // the writing thread takes this line with the next batch
  writing_ = true;
  switch (writeQueued(lock)) {
    case Sent::Done:
    case Sent::Failed:
      writing_ = false;
      changed_.notify_all();
      return;
    case Sent::Blocked:
      // The output is full: the background thread finishes, and this thread
      // goes back to its peer.
      backgroundOwns_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { background(); });
      handOver_.notify_one();
      return;
  }
}

Console::Sent Console::writeQueued(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (batchDone_ == batch_.size()) {
      batch_.clear();
      batchDone_ = 0;
      if (pending_.empty()) return Sent::Done;
      batch_.swap(pending_);
      batchLines_ += pendingLines_;
      pendingLines_ = 0;
    }
    const char* from = batch_.data() + batchDone_;
    const std::size_t left = batch_.size() - batchDone_;
    lock.unlock();
    const long n = tryWrite(from, left);
    const int err = errno;
    lock.lock();
    if (n < 0) {
      fail(err, lock);
      return Sent::Failed;
    }
    const auto done = static_cast<std::size_t>(n);
    batchLines_ -= static_cast<std::size_t>(std::count(from, from + done, '\n'));
    batchDone_ += done;
    if (done > 0) changed_.notify_all();
    if (done < left) return Sent::Blocked;
  }
}

long Console::tryWrite(const char* p, std::size_t n) {
  for (;;) {
    ssize_t w;
    if (kind_ == Kind::Socket) {
      w = send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (kind_ == Kind::Pipe && nonBlockingFd_ < 0) {
      // No description of our own: write only when there is room, and no
      // more than a pipe takes at once whenever it has room at all.
      pollfd pfd{fd_, POLLOUT, 0};
      if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT)) return 0;
      w = write(fd_, p, std::min<std::size_t>(n, 4096));
    } else {
      w = write(nonBlockingFd_ >= 0 ? nonBlockingFd_ : fd_, p, n);
    }
    if (w >= 0) return static_cast<long>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void Console::waitWritable() {
  pollfd pfd{nonBlockingFd_ >= 0 ? nonBlockingFd_ : fd_, POLLOUT, 0};
  (void)poll(&pfd, 1, 100);  // wakes now and then to notice the console going away
}

void Console::background() {
  std::unique_lock lock(mu_);
  for (;;) {
    handOver_.wait(lock, [&] { return backgroundOwns_ || quit_; });
    if (quit_) return;
    lock.unlock();
    waitWritable();
    lock.lock();
    if (quit_) return;
    if (writeQueued(lock) == Sent::Blocked) continue;
    backgroundOwns_ = false;
    writing_ = false;
    changed_.notify_all();
  }
}

void Console::fail(int err, std::unique_lock<std::mutex>& lock) {
  broken_ = true;
  lost_ += queuedLines();
  pending_.clear();
  pendingLines_ = 0;
  batch_.clear();
  batchDone_ = 0;
  batchLines_ = 0;
  lock.unlock();
  stdlib::LogLine("Error writing to standard output: " + std::string(std::strerror(err)) +
                      "; console lines are lost from now on",
                  stdlib::Priority::Error);
  lock.lock();
}

void Console::WaitForRoom() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return stopWaiting_ || queuedLines() < kMaxQueuedLines; });
}

bool Console::HasRoom() {
  std::lock_guard lock(mu_);
  return stopWaiting_ || queuedLines() < kMaxQueuedLines;
}

void Console::StopWaiting() {
  {
    std::lock_guard lock(mu_);
    stopWaiting_ = true;
  }
  changed_.notify_all();
}

std::size_t Console::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return !writing_ && pending_.empty(); });
  return queuedLines() + lost_;
}

Console& StdoutConsole() {
  // Never destroyed: serving threads may write until the process ends.
  static Console* console = new Console(STDOUT_FILENO);
  return *console;
}

}  // namespace qel::runtime
