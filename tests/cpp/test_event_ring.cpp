/*
 * Checks EventRing, a bounded log that keeps its newest entries and counts every append. A
 * parameterised table feeds appends with known messages, keys and timestamps into rings of several
 * capacities. Other tests cover a capacity too large to reserve and appends from many threads at
 * once.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/event_ring.hpp"
#include "event_ring_messages.hpp"

namespace kavex {
namespace {

struct RingCase {
  std::size_t capacity;
  std::vector<std::string> appended;  // entry i is keyed "k<i>" and stamped i
  std::vector<std::string> held;      // what the ring holds then, oldest first
};

class EventRingHolds : public ::testing::TestWithParam<RingCase> {};

TEST_P(EventRingHolds, TheNewestEntriesOldestFirstAndCountsEveryAppend) {
  const RingCase& c = GetParam();
  EventRing log(c.capacity);
  for (std::size_t i = 0; i < c.appended.size(); ++i) {
    log.append("k" + std::to_string(i), c.appended[i], static_cast<double>(i));
  }
  EXPECT_EQ(messages(log), c.held);
  EXPECT_EQ(log.size(), c.held.size());
  EXPECT_EQ(log.total_written(), c.appended.size());
  // Each held entry keeps its own key and timestamp, whatever slot it reused.
  const std::size_t first = c.appended.size() - c.held.size();
  const std::vector<LogEntry> held = log.snapshot();
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].key, "k" + std::to_string(first + i));
    EXPECT_EQ(held[i].timestamp, static_cast<double>(first + i));
  }
}

// Capacity 1 shows a longer message replacing a shorter one in the same slot. Capacity 0 holds
// nothing yet still counts both appends.
INSTANTIATE_TEST_SUITE_P(
    EventRing, EventRingHolds,
    ::testing::Values(RingCase{3, {"a", "b", "c"}, {"a", "b", "c"}},
                      RingCase{3, {"a", "b", "c", "d"}, {"b", "c", "d"}},
                      RingCase{3, {"a", "b", "c", "d", "e", "f", "g"}, {"e", "f", "g"}},
                      RingCase{1, {"a", "a much longer message than the first one"},
                               {"a much longer message than the first one"}},
                      RingCase{0, {"a", "b"}, {}}),
    [](const ::testing::TestParamInfo<RingCase>& info) {
      // Gives names such as "Capacity3After7". Every capacity and append-count pair in the table
      // differs, so each name is unique.
      return "Capacity" + std::to_string(info.param.capacity) + "After" +
             std::to_string(info.param.appended.size());
    });

TEST(EventRing, RoomTooLargeToReserveThrows) {
  // Construction itself throws length_error for half the size_t range, so the room is reserved
  // when the ring is built.
  EXPECT_THROW(EventRing(std::size_t(-1) / 2), std::length_error);
}

// 8 threads of 2000 appends each must give 16000 counted appends, while size and snapshot both
// stay at exactly 64.
TEST(EventRing, ConcurrentAppendsAreAllCountedAndKeepTheBound) {
  EventRing log(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      // append is called without a timestamp here, so one is supplied by default.
      for (int i = 0; i < 2000; ++i) log.append("key" + std::to_string(t), "message that is not short");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.total_written(), 16000u);
  EXPECT_EQ(log.size(), 64u);
  EXPECT_EQ(log.snapshot().size(), 64u);
}

}  // namespace
}  // namespace kavex
