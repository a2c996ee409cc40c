// The console: whole lines to standard output (or another descriptor).
//
// Writing never blocks the caller on the output. A line written while the
// console is idle goes out at once with its own write, which cannot block;
// lines that arrive while a write is under way are gathered and go out
// together in the next one, so a busy server makes few system calls. When the
// output cannot take everything (a full pipe nobody reads, a non-blocking
// descriptor), a thread of the console's own waits until it can and writes
// the rest. Lines are never split, mixed, reordered or dropped, and the queue
// is bounded: callers wait for room with WaitForRoom, before they take on
// work that produces a line. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qel::runtime {

// Console lines a serving thread has made and not yet handed to the console.
struct LineBatch {
  std::string text;
  std::size_t lines = 0;
};

class Console {
 public:
  // Lines queued at most before WaitForRoom waits (a few more may be queued
  // by callers that found room at the same moment).
  static constexpr std::size_t kMaxQueuedLines = 16384;

  explicit Console(int fd);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // Waits for nothing: lines still queued are dropped.
  ~Console();

  // Queues `line` (one line, ending in a line feed) and writes what it can
  // without blocking. Never waits for the output.
  void WriteLine(std::string_view line) { WriteLines(line, 1); }
  // The same for `count` whole lines at once (a serving thread's batch).
  void WriteLines(std::string_view lines, std::size_t count);
  // The same for a serving thread's batch, which it empties.
  void WriteBatch(LineBatch& batch) {
    WriteLines(batch.text, batch.lines);
    batch.text.clear();
    batch.lines = 0;
  }
  // Waits while the queue is full; returns at once after StopWaiting.
  void WaitForRoom();
  // Whether WaitForRoom would return at once.
  bool HasRoom();
  // Lets every WaitForRoom return at once from now on (the server is stopping).
  void StopWaiting();
  // Waits until every line queued so far has been written, or until
  // `deadline`. Gives the number of lines that were not written: still
  // queued at the deadline, or lost because the output failed.
  std::size_t Flush(std::chrono::steady_clock::time_point deadline);

 private:
  enum class Sent { Done, Blocked, Failed };
  // With the writing role held: writes the batch, taking queued lines into
  // it, until everything is out or the output would block or fails. Unlocks
  // `lock` around each write.
  Sent writeQueued(std::unique_lock<std::mutex>& lock);
  // One write of `n` bytes that does not block: bytes written, 0 when the
  // output takes nothing now, -1 with errno on failure.
  long tryWrite(const char* p, std::size_t n);
  // Waits (a little) until the output can take bytes again.
  void waitWritable();
  void background();
  void fail(int err, std::unique_lock<std::mutex>& lock);
  std::size_t queuedLines() const { return pendingLines_ + batchLines_; }

  const int fd_;            // where lines go
  int nonBlockingFd_ = -1;  // the same output opened again with O_NONBLOCK, or -1
  enum class Kind { File, Socket, Pipe } kind_ = Kind::File;

  std::mutex mu_;
  std::condition_variable changed_;   // lines written, writing ended, or stop
  std::condition_variable handOver_;  // work for the background thread
  std::string pending_;               // lines queued and not yet taken into the batch
  std::size_t pendingLines_ = 0;
  std::string batch_;            // what the writer is writing; touched by it alone
  std::size_t batchDone_ = 0;    // bytes of batch_ already written
  std::size_t batchLines_ = 0;   // lines of batch_ not yet wholly written
  std::size_t lost_ = 0;         // lines dropped because the output failed
  bool writing_ = false;         // some thread holds the writing role
  bool backgroundOwns_ = false;  // ... and it is the background thread
  bool stopWaiting_ = false;
  bool broken_ = false;  // the output failed for good
  bool quit_ = false;
  std::thread thread_;  // the background writer, started when first needed
};

// The process's standard output.
Console& StdoutConsole();

}  // namespace qel::runtime
