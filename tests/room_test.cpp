// The bound on relayed connections: room taken and given back from several
// threads never passes the limit, a waiter wakes when room is given back or
// when told to stop, and a lowered limit holds new takers back.
#include "runtime/room.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Room, NeverPassesItsLimitUnderContention) {
  Room room(3);
  std::atomic<int> held{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!room.TryTake()) continue;
        const int now = ++held;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --held;
        room.Give();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(room.Taken(), 0u);
}

TEST(Room, WaitersWakeForRoomOrAStop) {
  Room room(1);
  ASSERT_TRUE(room.TryTake());
  EXPECT_FALSE(room.TryTake());
  std::atomic<bool> stop{false}, returned{false};
  std::thread waiter([&] {
    room.WaitFor(stop);
    returned = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(returned.load());
  stop = true;
  waiter.join();

  stop = false;
  returned = false;
  waiter = std::thread([&] {
    room.WaitFor(stop);
    returned = true;
  });
  room.Give();
  waiter.join();
  EXPECT_TRUE(room.TryTake());

  // Taken over the limit (a connection already accepted at a stop), then a
  // lower limit: nobody new gets in until enough is given back.
  room.Take();
  room.SetLimit(1);
  EXPECT_FALSE(room.TryTake());
  room.Give();
  EXPECT_FALSE(room.TryTake());
  room.Give();
  EXPECT_TRUE(room.TryTake());
}

}  // namespace
}  // namespace qel::runtime
