// The console: whole lines to standard output (or another descriptor).
//
// A line written while the console is idle goes out at once with its own
// write; lines that arrive while a write is under way are gathered and go out
// together in the next one, so a busy server makes few system calls. Lines
// are never split or mixed. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace qel::runtime {

class Console {
 public:
  explicit Console(int fd);
  // Queues `line` (which should end in a line feed) and writes what is queued
  // unless another thread is already writing, in which case that thread will.
  void WriteLine(std::string_view line);
  // Waits until every line queued so far has been written.
  void Flush();

 private:
  void writeAll(const std::string& bytes);

  const int fd_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::string pending_;
  bool writing_ = false;
};

// The process's standard output.
Console& StdoutConsole();

}  // namespace qel::runtime
