// The backend's tally for metrics: counts from many threads at once add up
// exactly, a reload never makes a count go down (the old policy's counts go
// on under each listener's name once no connection holds it), and the time
// from accept to decision falls in the bucket it belongs to.
#include "runtime/tally.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;
using Decisions = TallyTotals::Decisions;

// A policy whose listeners have these names (nothing runs them here).
PolicyRef policyOf(const std::vector<std::string>& names,
                   std::vector<std::pair<std::string, std::size_t>> sets = {}) {
  auto p = std::make_shared<Policy>();
  for (const auto& n : names) p->listeners.push_back(Listener{n, nullptr, nullptr});
  p->setSizes = std::move(sets);
  return p;
}

enum class Kind { Accept, Drop, Fault, Default };

// The outcome of listener `i` of `p` deciding as `kind` says.
Outcome outcome(const Policy& p, std::size_t i, Kind kind) {
  Outcome o{.accepted = kind != Kind::Drop && kind != Kind::Fault,
            .dropped = kind == Kind::Drop || kind == Kind::Fault,
            .decided = nullptr,
            .faulted = nullptr,
            .fault = {}};
  if (kind != Kind::Default) o.decided = &p.listeners[i];
  if (kind == Kind::Fault) o.faulted = &p.listeners[i];
  return o;
}

// Every count of `now` is at least the one of `before`.
void expectNoneWentDown(const TallyTotals& before, const TallyTotals& now) {
  EXPECT_GE(now.accepted, before.accepted);
  for (std::size_t k = 0; k < kRefusalKinds; ++k) EXPECT_GE(now.refused[k], before.refused[k]);
  for (std::size_t b = 0; b < now.decisionTime.size(); ++b) {
    EXPECT_GE(now.decisionTime[b], before.decisionTime[b]);
  }
  for (const auto& [name, d] : before.decisions) {
    const auto it = now.decisions.find(name);
    ASSERT_NE(it, now.decisions.end()) << name;
    EXPECT_GE(it->second.accepted, d.accepted) << name;
    EXPECT_GE(it->second.dropped, d.dropped) << name;
    EXPECT_GE(it->second.faulted, d.faulted) << name;
  }
}

// Several threads count at once while another reads: each read is
// consistent with the one before, and at the end every count is exact.
TEST(Tally, ThreadsCountExactlyWhileRead) {
  Tally tally;
  const PolicyRef p = policyOf({"A", "B"});
  tally.Serve(p);
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        tally.Accepted();
        switch ((i + t) % 5) {
          case 0:
            tally.Decided(*p, outcome(*p, 0, Kind::Accept), {});
            break;
          case 1:
            tally.Decided(*p, outcome(*p, 0, Kind::Drop), {});
            break;
          case 2:
            tally.Decided(*p, outcome(*p, 1, Kind::Fault), {});
            break;
          case 3:
            tally.Decided(*p, outcome(*p, 0, Kind::Default), {});
            break;
          case 4:
            tally.Refused(static_cast<Refusal>(i % kRefusalKinds));
            break;
        }
      }
      done.fetch_add(1);
    });
  }
  TallyTotals last;
  while (done.load() < kThreads) {
    TallyTotals now = tally.Read();
    expectNoneWentDown(last, now);
    last = std::move(now);
  }
  for (auto& t : threads) t.join();

  const TallyTotals t = tally.Read();
  constexpr std::uint64_t kFifth = kThreads * kEach / 5;
  EXPECT_EQ(t.accepted, kThreads * kEach);
  EXPECT_EQ(t.inFlight, 0u);
  EXPECT_EQ(t.decisions.size(), 3u);
  EXPECT_EQ(t.decisions.at("A"), (Decisions{kFifth, kFifth, 0}));
  EXPECT_EQ(t.decisions.at("B"), (Decisions{0, 0, kFifth}));
  EXPECT_EQ(t.decisions.at("default"), (Decisions{kFifth, 0, 0}));
  std::uint64_t refused = 0;
  for (std::uint64_t r : t.refused) refused += r;
  EXPECT_EQ(refused, kFifth);
  std::uint64_t timed = 0;
  for (std::uint64_t b : t.decisionTime) timed += b;
  EXPECT_EQ(timed, 4 * kFifth);  // judged connections only
  EXPECT_EQ(t.listeners, 2u);
}

// Under `@default drop`, a peer no listener decides on is counted as a drop
// of the default's, not as an accept.
TEST(Tally, TheDefaultCountsWhatItDecides) {
  Tally tally;
  const PolicyRef p = policyOf({"A"});
  tally.Serve(p);
  Outcome dropped = outcome(*p, 0, Kind::Default);
  dropped.accepted = false;
  dropped.dropped = true;
  tally.Decided(*p, dropped, {});
  tally.Decided(*p, dropped, {});
  tally.Decided(*p, outcome(*p, 0, Kind::Default), {});
  EXPECT_EQ(tally.Read().decisions.at("default"), (Decisions{1, 2, 0}));
}

// A reload: connections still under the old policy keep counting there, the
// new policy counts on its own, and once the old one is let go its counts
// stay, by name. No read in between sees a count go down.
TEST(Tally, ReloadKeepsEveryCountByName) {
  Tally tally;
  PolicyRef old = policyOf({"Gate", "Old"}, {{"blocked", 3}});
  tally.Serve(old);
  EXPECT_EQ(tally.Read().sets, (std::vector<std::pair<std::string, std::size_t>>{{"blocked", 3}}));
  // A thread of its own counts under the old policy throughout, as a
  // serving thread that has not yet taken the new one does.
  auto countOld = [&](Kind kind, std::size_t listener) {
    std::thread([&] { tally.Decided(*old, outcome(*old, listener, kind), {}); }).join();
  };
  countOld(Kind::Drop, 0);
  countOld(Kind::Accept, 1);
  tally.Decided(*old, outcome(*old, 0, Kind::Drop), {});
  const TallyTotals before = tally.Read();
  EXPECT_EQ(before.decisions.at("Gate"), (Decisions{0, 2, 0}));

  const PolicyRef next = policyOf({"New", "Gate"});
  tally.Serve(next);
  tally.Reloaded(true);
  tally.Reloaded(false);
  tally.Decided(*next, outcome(*next, 1, Kind::Drop), {});
  tally.Decided(*next, outcome(*next, 0, Kind::Accept), {});
  countOld(Kind::Fault, 0);  // an old connection, judged after the reload
  const TallyTotals during = tally.Read();
  expectNoneWentDown(before, during);
  EXPECT_EQ(during.decisions.at("Gate"), (Decisions{0, 3, 1}));
  EXPECT_EQ(during.listeners, 2u);
  EXPECT_TRUE(during.sets.empty());
  EXPECT_EQ(during.reloads, 1u);
  EXPECT_EQ(during.reloadsFailed, 1u);

  old.reset();  // the last connection under it is done
  const TallyTotals after = tally.Read();
  expectNoneWentDown(during, after);
  EXPECT_EQ(after.decisions.at("Gate"), (Decisions{0, 3, 1}));
  EXPECT_EQ(after.decisions.at("Old"), (Decisions{1, 0, 0}));
  EXPECT_EQ(after.decisions.at("New"), (Decisions{1, 0, 0}));

  // The folded counts go on growing with the new policy's.
  tally.Decided(*next, outcome(*next, 1, Kind::Drop), {});
  EXPECT_EQ(tally.Read().decisions.at("Gate"), (Decisions{0, 4, 1}));
}

// A policy at the address of one let go is a new policy: its counts do not
// land in the old one's rows, however the allocator reuses memory.
TEST(Tally, NewPolicyNeverCountsIntoOldRows) {
  Tally tally;
  for (int round = 0; round < 50; ++round) {
    const std::string name = "L" + std::to_string(round);
    const PolicyRef p = policyOf({name});
    tally.Serve(p);
    tally.Decided(*p, outcome(*p, 0, Kind::Drop), {});
  }
  const TallyTotals t = tally.Read();
  EXPECT_EQ(t.decisions.size(), 51u);  // and "default"
  for (int round = 0; round < 50; ++round) {
    EXPECT_EQ(t.decisions.at("L" + std::to_string(round)), (Decisions{0, 1, 0})) << round;
  }
}

// Each decision's time from accept falls in its bucket (bounds inclusive
// above); no accept time counts as none.
TEST(Tally, DecisionTimeInItsBucket) {
  Tally tally;
  const PolicyRef p = policyOf({"A"});
  tally.Serve(p);
  const auto now = Tally::Clock::now();
  tally.Decided(*p, outcome(*p, 0, Kind::Accept), {});           // 0: first bucket
  tally.Decided(*p, outcome(*p, 0, Kind::Accept), now - 700ms);  // (0.5 s, 1 s]
  tally.Decided(*p, outcome(*p, 0, Kind::Accept), now - 10s);    // above 5 s
  tally.Decided(*p, outcome(*p, 0, Kind::Accept), now + 1s);     // a clock gone back: 0
  const TallyTotals t = tally.Read();
  auto bucketOf = [](std::uint64_t nanos) {
    std::size_t b = 0;
    while (b < kDecisionBoundsNanos.size() && nanos > kDecisionBoundsNanos[b]) ++b;
    return b;
  };
  std::vector<std::uint64_t> expected(t.decisionTime.size());
  expected[0] = 2;
  ++expected[bucketOf(700'000'000)];
  ++expected[kDecisionBoundsNanos.size()];
  EXPECT_EQ(std::vector<std::uint64_t>(t.decisionTime.begin(), t.decisionTime.end()), expected);
  EXPECT_GE(t.decisionSeconds, 10.7);
  EXPECT_LT(t.decisionSeconds, 15.0);
}

}  // namespace
}  // namespace qel::runtime
