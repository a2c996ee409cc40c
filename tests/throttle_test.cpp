// The throttle for repeated log lines: one report per key and interval, the
// events in between counted into the next report; from many threads at once.
#include "stdlib/throttle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qel::stdlib {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;

const Clock::time_point kStart = Clock::time_point() + 1h;
constexpr std::optional<std::uint64_t> kHeld = std::nullopt;

struct Event {
  const char* key;
  std::chrono::milliseconds at;  // after kStart
  std::optional<std::uint64_t> answer;
};

struct ThrottleCase {
  const char* name;
  std::vector<Event> events;
  std::uint64_t burst = 1;  // reports allowed per interval
};

void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.name; }

class Throttling : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(Throttling, ReportsOncePerIntervalAndCountsTheRest) {
  Throttle throttle(1s, GetParam().burst);
  for (const Event& e : GetParam().events) {
    SCOPED_TRACE(std::string(e.key) + " at " + std::to_string(e.at.count()) + " ms");
    EXPECT_EQ(throttle.Admit(e.key, kStart + e.at), e.answer);
  }
}

const ThrottleCase kThrottleCases[] = {
    {"FirstEventReported", {{"a", 0ms, 0}}},
    {"HeldUntilAWholeInterval",
     {{"a", 0ms, 0}, {"a", 1ms, kHeld}, {"a", 999ms, kHeld}, {"a", 1000ms, 2}}},
    // The interval runs from the last report, not from the last event.
    {"IntervalFromTheLastReport",
     {{"a", 0ms, 0},
      {"a", 900ms, kHeld},
      {"a", 1100ms, 1},
      {"a", 1900ms, kHeld},
      {"a", 2100ms, 1}}},
    {"CountStartsAgainAfterAReport",
     {{"a", 0ms, 0}, {"a", 5ms, kHeld}, {"a", 1000ms, 1}, {"a", 5000ms, 0}}},
    {"KeysAreIndependent",
     {{"a", 0ms, 0}, {"b", 1ms, 0}, {"a", 2ms, kHeld}, {"b", 1001ms, 0}, {"a", 1002ms, 1}}},
    {"KeysAreWholeTexts", {{"ab", 0ms, 0}, {"a", 1ms, 0}, {"abc", 2ms, 0}, {"ab", 3ms, kHeld}}},
    // Threads that read the clock in one order and report in the other.
    {"EarlierTimeCountsAsWithin", {{"a", 1000ms, 0}, {"a", 999ms, kHeld}, {"a", 2000ms, 1}}},
    // A burst: the first three of an interval reported, the rest counted
    // into the first report of the next interval, which runs from the
    // report that began it.
    {"BurstThenHeld",
     {{"a", 0ms, 0},
      {"a", 10ms, 0},
      {"a", 20ms, 0},
      {"a", 30ms, kHeld},
      {"a", 999ms, kHeld},
      {"a", 1000ms, 2},
      {"a", 1500ms, 0},
      {"a", 1600ms, 0},
      {"a", 1700ms, kHeld},
      {"b", 1700ms, 0},
      {"a", 2000ms, 1}},
     3},
};
INSTANTIATE_TEST_SUITE_P(Throttle, Throttling, ::testing::ValuesIn(kThrottleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many threads at the same moment: exactly one reports, and the next report
// counts every other event.
TEST(ThrottleConcurrently, OneReportAndEveryOtherEventCounted) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  Throttle throttle(1s);
  std::atomic<int> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = t % 2 ? "odd" : "even";
      for (int i = 0; i < kEach; ++i) {
        if (const auto held = throttle.Admit(key, kStart + std::chrono::microseconds(i))) {
          EXPECT_EQ(*held, 0u);
          ++reported;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reported.load(), 2);  // one per key
  const std::uint64_t perKey = kThreads / 2 * kEach;
  EXPECT_EQ(throttle.Admit("odd", kStart + 1s + 1ms), perKey - 1);
  EXPECT_EQ(throttle.Admit("even", kStart + 1s + 1ms), perKey - 1);
}

// Keys that come and go (listeners renamed by reloads) do not pile up, and
// forgetting old keys never loses a count still to be reported.
TEST(ThrottleMemory, OldKeysForgottenCountsKept) {
  Throttle throttle(1s);
  ASSERT_EQ(throttle.Admit("kept", kStart), 0u);
  ASSERT_EQ(throttle.Admit("kept", kStart + 1ms), kHeld);
  constexpr int kKeys = 100000;
  std::size_t most = 0;
  for (int i = 0; i < kKeys; ++i) {
    // A thousand new keys per interval.
    ASSERT_EQ(throttle.Admit("key" + std::to_string(i), kStart + std::chrono::milliseconds(i)), 0u);
    most = std::max(most, throttle.Keys());
  }
  EXPECT_LT(most, 4096u);
  EXPECT_EQ(throttle.Admit("kept", kStart + std::chrono::milliseconds(kKeys)), 1u);
}

}  // namespace
}  // namespace qel::stdlib
