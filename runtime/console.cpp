#include "runtime/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace qel::runtime {

Console::Console(int fd) : fd_(fd) {}

void Console::WriteLine(std::string_view line) {
  std::unique_lock lock(mu_);
  pending_.append(line);
  if (writing_) return;  // the writing thread takes this line with the next batch
  writing_ = true;
  std::string batch;
  while (!pending_.empty()) {
    batch.clear();
    batch.swap(pending_);
    lock.unlock();
    writeAll(batch);
    lock.lock();
  }
  writing_ = false;
  idle_.notify_all();
}

void Console::Flush() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !writing_ && pending_.empty(); });
}

void Console::writeAll(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output closed: the lines cannot be delivered anywhere
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

Console& StdoutConsole() {
  static Console console(STDOUT_FILENO);
  return console;
}

}  // namespace qel::runtime
