// Parsing and checking a script: for a large script, a second thread walks
// the listeners while the rest is still being parsed.
#include "checker/walker.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "parser/parser.hpp"

namespace qel::checker {

namespace {

// Walks listeners on a thread of its own as a parse hands them over, so a
// large script is checked while it is still being parsed.
class ListenerWalk {
 public:
  ListenerWalk(std::string_view source, const CheckOptions& options)
      : walker_(source, report_, options), thread_([this] { run(); }) {}
  ~ListenerWalk() {
    if (thread_.joinable()) stop(true);
  }
  ListenerWalk(const ListenerWalk&) = delete;
  ListenerWalk& operator=(const ListenerWalk&) = delete;

  // On the parsing thread.
  void add(const ListenerNode& l) {
    batch_.push_back(l);
    if (batch_.size() >= kBatch) hand();
  }

  // Waits until every listener handed over is walked (or, `cancel`, drops
  // what is still waiting). A failure of the walk is thrown here.
  void stop(bool cancel) {
    if (!cancel) hand();
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
      cancelled_ = cancel;
    }
    ready_.notify_one();
    thread_.join();
    if (failure_ && !cancel) std::rethrow_exception(failure_);
  }

  Walker& walker() { return walker_; }
  Report& report() { return report_; }

 private:
  static constexpr std::size_t kBatch = 64;  // listeners handed over at a time

  void hand() {
    if (batch_.empty()) return;
    {
      const std::lock_guard lock(mutex_);
      queue_.insert(queue_.end(), batch_.begin(), batch_.end());
    }
    ready_.notify_one();
    batch_.clear();
  }

  void run() {
    std::vector<ListenerNode> mine;
    try {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return !queue_.empty() || done_; });
          if (cancelled_) return;
          if (queue_.empty()) return;  // done, and nothing left
          mine.swap(queue_);
        }
        for (const ListenerNode& l : mine) walker_.listener(l);
        mine.clear();
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  Report report_;
  Walker walker_;
  std::vector<ListenerNode> batch_;  // the parsing thread's, not yet handed over
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<ListenerNode> queue_;  // handed over, not yet taken
  bool done_ = false;
  bool cancelled_ = false;
  std::exception_ptr failure_;  // read once the thread has ended
  std::thread thread_;          // last: starts once the rest is made
};

// From this size on, a script's listeners are walked while it is parsed.
constexpr std::size_t kWalkAlongFrom = 64 * 1024;

}  // namespace

stdlib::Result<Report, ParseError> ParseAndCheck(std::string_view source,
                                                 const CheckOptions& options) {
  std::optional<ListenerWalk> along;
  if (source.size() >= kWalkAlongFrom) {
    try {
      along.emplace(source, options);
    } catch (const std::system_error&) {
      // No thread to be had: the walk follows the parse instead.
    }
  }
  if (!along) {
    auto parsed = ParseSource(source, ParseOptions{.positions = true});
    if (!parsed.ok()) return stdlib::Fail(std::move(parsed.error()));
    return Check(*parsed.value(), source, options);
  }
  auto parsed =
      ParseSource(source, ParseOptions{.positions = true,
                                       .onListener = [&](const ListenerNode& l) { along->add(l); },
                                       .onFailure = [&] { along->stop(true); }});
  if (!parsed.ok()) return stdlib::Fail(std::move(parsed.error()));
  const ProgramNode& program = *parsed.value();
  Report report;
  Walker walker(source, report, options);
  for (const GlobalNode& g : program.Globals) walker.global(g);
  along->stop(false);
  walker.adoptListeners(along->walker(), along->report());
  walker.finish(program);
  inSourceOrder(report);
  return report;
}

Report Check(std::string_view source, const CheckOptions& options) {
  auto checked = ParseAndCheck(source, options);
  if (checked.ok()) return std::move(checked.value());
  // A script that does not parse has that one finding.
  const ParseError& e = checked.error();
  const LineIndex lines(source);
  const std::size_t at = lines.offsetOf(e.Line, e.Column);
  std::size_t end = at;
  if (at < source.size()) {
    end = at + std::max<std::size_t>(lexer::matchToken(source.substr(at)).Length, 1);
  }
  Report failed;
  failed.errors = 1;
  failed.findings.push_back(
      Finding{Severity::Error, code::ParseError, ParseErrorInWords(e.Message), at, end});
  return failed;
}

}  // namespace qel::checker
