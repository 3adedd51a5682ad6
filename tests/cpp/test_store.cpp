#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/store.hpp"

namespace kavex {
namespace {

using Store = VersionedStore<std::shared_ptr<int>>;

std::shared_ptr<int> value(int n) { return std::make_shared<int>(n); }

TEST(VersionedStore, VersionsCountWritesAndRestartAfterRemoval) {
  Store store;
  EXPECT_FALSE(store.read("a"));
  EXPECT_FALSE(store.version("a"));
  EXPECT_FALSE(store.contains("a"));
  EXPECT_FALSE(store.remove("a"));

  auto shared = value(1);
  EXPECT_FALSE(store.write("a", shared));  // new key: nothing replaced
  EXPECT_EQ(store.version("a"), 0u);
  EXPECT_EQ(*store.read("a"), shared);  // the value itself, not a copy of what it points to
  store.write("a", shared);             // the same value again still counts
  auto replaced = store.write("a", value(3));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, shared);
  EXPECT_EQ(store.version("a"), 2u);
  EXPECT_EQ(**store.read("a"), 3);

  auto removed = store.remove("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(**removed, 3);
  EXPECT_FALSE(store.contains("a"));
  store.write("a", value(4));
  EXPECT_EQ(store.version("a"), 0u);
}

TEST(VersionedStore, HandsBackEveryValueItDrops) {
  Store store;
  auto kept = value(1);
  store.write("a", kept);
  store.write("b", kept);
  EXPECT_EQ(kept.use_count(), 3);
  std::optional<std::shared_ptr<int>> replaced = store.write("a", value(2));
  EXPECT_EQ(kept.use_count(), 3);  // still held, by the caller now
  replaced.reset();
  std::optional<std::shared_ptr<int>> removed = store.remove("b");
  EXPECT_EQ(kept.use_count(), 2);
  removed.reset();
  EXPECT_EQ(kept.use_count(), 1);
}

TEST(VersionedStore, ClearEmptiesTheStoreBeforeReleasing) {
  Store store;
  store.write("a", value(1));
  store.write("b", value(2));
  std::vector<int> released;
  store.clear([&](std::shared_ptr<int>& v) {
    EXPECT_TRUE(store.keys().empty());  // a release sees the store already empty
    released.push_back(*v);
    v.reset();
  });
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<int>{1, 2}));
  store.write("a", value(3));
  EXPECT_EQ(store.version("a"), 0u);
}

TEST(VersionedStore, KeysAndVisitsSeeEveryEntry) {
  Store store;
  for (int i = 0; i < 100; ++i) store.write("k" + std::to_string(i), value(i));
  std::vector<std::string> keys = store.keys();
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), 100u);
  EXPECT_EQ(keys.front(), "k0");
  int sum = 0;
  EXPECT_EQ(store.for_each_value([&](std::shared_ptr<int>& v) { return sum += *v, 0; }), 0);
  EXPECT_EQ(sum, 99 * 100 / 2);
  EXPECT_EQ(store.for_each_value([](std::shared_ptr<int>&) { return 7; }), 7);  // stops at the first nonzero
}

// Threads that create, overwrite and remove keys at once: every write lands
// exactly once in the versions of the keys that are never removed.
TEST(VersionedStore, ConcurrentWritesAreAllCounted) {
  Store store;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  const std::vector<std::string> kept = {"a", "b", "c"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string churn = "churn" + std::to_string(t % 2);
      for (int i = 0; i < kRounds; ++i) {
        store.write(kept[static_cast<std::size_t>(i) % kept.size()], value(i));
        store.read(kept[static_cast<std::size_t>(i + t) % kept.size()]);
        if (i % 3 == 0) store.write(churn, value(i));
        if (i % 5 == 0) store.remove(churn);
        if (i % 101 == 0) store.keys();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::uint64_t total = 0;
  for (const std::string& key : kept) total += *store.version(key) + 1;
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads) * kRounds);
}

// The two-phase create: a writer that finds the key absent under the shared
// lock and then loses the race to create it still counts its write.
TEST(VersionedStore, RacingCreatorsCountEveryWrite) {
  for (int round = 0; round < 200; ++round) {
    Store store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&store, t] { store.write("k", value(t)); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(store.version("k"), 3u);
  }
}

}  // namespace
}  // namespace kavex
