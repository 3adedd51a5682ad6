#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/event_ring.hpp"
#include "event_ring_messages.hpp"

namespace kavex {
namespace {

TEST(EventRing, WrapsAroundKeepingTheNewestOldestFirst) {
  EventRing log(3);
  for (const char* m : {"a", "b", "c"}) log.append("k", m);
  EXPECT_EQ(messages(log), (std::vector<std::string>{"a", "b", "c"}));
  log.append("k", "d");
  EXPECT_EQ(messages(log), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(log.total_written(), 4u);
  for (const char* m : {"e", "f", "g"}) log.append("k", m);
  EXPECT_EQ(messages(log), (std::vector<std::string>{"e", "f", "g"}));
}

TEST(EventRing, CapacityOneKeepsTheLatest) {
  EventRing log(1);
  log.append("k", "a", 1.0);
  log.append("j", "a much longer message than the first one", 2.0);
  auto held = log.snapshot();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].key, "j");
  EXPECT_EQ(held[0].message, "a much longer message than the first one");
  EXPECT_EQ(held[0].timestamp, 2.0);
}

TEST(EventRing, ZeroCapacityCountsWithoutKeeping) {
  EventRing log(0);
  log.append("k", "a");
  log.append("k", "b");
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(log.total_written(), 2u);
}

TEST(EventRing, RoomTooLargeToReserveThrows) {
  EXPECT_THROW(EventRing(std::size_t(-1) / 2), std::length_error);
}

TEST(EventRing, ConcurrentAppendsAreAllCounted) {
  EventRing log(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 2000; ++i) log.append("key" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.total_written(), 16000u);
  EXPECT_EQ(log.size(), 64u);
}

TEST(EventRing, KeepsTheNewestEntriesOldestFirst) {
  EventRing log(3);
  for (int i = 0; i < 7; ++i) log.append("k", std::to_string(i), i);
  EXPECT_EQ(messages(log), (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(log.snapshot().front().timestamp, 4.0);
}

TEST(EventRing, ZeroCapacityStoresNothing) {
  EventRing log(0);
  log.append("k", "m", 1);
  EXPECT_TRUE(log.snapshot().empty());
}

TEST(EventRing, ImpossibleReservationThrows) {
  EXPECT_ANY_THROW(EventRing(static_cast<std::size_t>(-1) / 2));
}

TEST(EventRing, ConcurrentAppendsKeepTheBound) {
  EventRing log(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) log.append("k", "message that is not short", i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(log.snapshot().size(), 100u);
}

}  // namespace
}  // namespace kavex
