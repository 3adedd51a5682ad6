/*
 * Exercises RwLock both directly through its try, lock and unlock calls and through
 * std::shared_lock and std::unique_lock, which drive it by the standard shared-mutex member names.
 * The cases cover exclusion on one thread, waking of blocked threads by the holder's unlock, and
 * readers never seeing a half-finished update under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/rw_lock.hpp"

namespace kavex {
namespace {

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock lock;
  ASSERT_TRUE(lock.try_lock_shared());
  ASSERT_TRUE(lock.try_lock_shared());
  // Two readers hold the lock here, so the exclusive attempt must fail until both have released.
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  // While the writer holds it, neither a shared nor a second exclusive attempt may succeed.
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

TEST(RwLock, SleepersAreWokenByTheHolder) {
  RwLock lock;
  lock.lock();
  std::thread reader([&] {
    std::shared_lock guard(lock);  // sleeps until the writer leaves
  });
  std::thread writer([&] {
    std::unique_lock guard(lock);
  });
  // Both must be asleep on the word before the holder leaves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lock.sleepers() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The yield loop gives up after ten seconds, so a lock that never counts both waiters fails here
  // instead of hanging before the unlock.
  EXPECT_EQ(lock.sleepers(), 2u);
  lock.unlock();
  reader.join();
  writer.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Writers keep two counters equal; readers must never see them differ.
TEST(RwLock, ProtectsAgainstTornReadsUnderContention) {
  RwLock lock;
  long a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::unique_lock guard(lock);
        ++a;
        ++b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::shared_lock guard(lock);
        if (a != b) torn.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Four writer threads each add 20000, so 80000 shows no increment was lost.
  EXPECT_EQ(a, 80000);
}

}  // namespace
}  // namespace kavex
