// VersionedStore: a thread-safe map from string key to a value with a
// version per key. SupervisorCore keeps its Python references in one.
//
// Guarantees:
//  - A key's version is 0 when the key is created and grows by 1 with every
//    later write to it, whether or not the value changed. Removing a key drops
//    its value and version; writing it again starts at 0.
//  - Values never leave the store behind the caller's back: a write hands
//    back the value it replaces and a removal the value it removes, so the
//    caller releases them after the locks are let go (a value whose release
//    runs code that uses the store again must not be released under them).
//    Nothing here destroys a value that still holds anything, except the
//    store's own destructor: empty it with `clear` first when that matters.
//  - Every operation gives the strong guarantee (a failed allocation while
//    inserting changes nothing), so a lock is never left guarding a half-done
//    change: there is no "poisoned" state to report.
//  - Iteration order (`keys`) is unspecified: keys are hashed with a secret
//    of this store's own (PerInstanceStringHash).
//
// Locks: one reader-writer lock over the map (the store lock) and one per
// entry over its value (the entry lock), always taken store lock first, and
// an entry lock only while the store lock is held. Reads, version queries and
// writes to an existing key share the store lock (a write takes only its
// entry's lock exclusively); creating and removing keys take the store lock
// exclusively, which also excludes every entry-lock holder. Versions are
// atomic counters, read without the entry lock.
//
// When every caller holds one outer lock for the whole call (SupervisorCore's
// callers all hold the interpreter lock, and no critical section here gives
// it up), the locks never contend: they keep the store consistent for any
// thread that reaches it without that outer lock, at the cost of one
// uncontended atomic operation each. `Wait` says how to take a lock: its
// `lock(guard)` gets a std::unique_lock or std::shared_lock made with
// std::defer_lock and must leave it owning the lock, at once when it is free
// (SupervisorCore waits for a busy one with the interpreter lock released).
//
// `clear`, `for_each_value` and the destructor take no lock: the caller
// guarantees that no other operation runs meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/rw_lock.hpp"
#include "core/string_hash.hpp"

namespace kavex {

// Takes a lock by blocking the calling thread while it is busy.
struct BlockingWait {
  template <class Guard>
  static void lock(Guard& guard) {
    guard.lock();
  }
};

template <class Value, class Wait = BlockingWait>
class VersionedStore {
 public:
  VersionedStore() noexcept = default;
  VersionedStore(const VersionedStore&) = delete;
  VersionedStore& operator=(const VersionedStore&) = delete;

  // A copy of the value under `key`; nothing when the key is absent. O(1).
  std::optional<Value> read(std::string_view key) const {
    auto store_guard = take<SharedGuard>(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const Entry& entry = it->second;
    auto entry_guard = take<SharedGuard>(entry.lock);
    return entry.value;
  }

  // Stores `value` under `key` and returns the value it replaces (nothing
  // when the key is new). O(1); O(key length) more when the key is new.
  std::optional<Value> write(std::string_view key, Value value) {
    {
      auto store_guard = take<SharedGuard>(lock_);
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        Entry& entry = it->second;
        auto entry_guard = take<ExclusiveGuard>(entry.lock);
        entry.version.fetch_add(1, std::memory_order_relaxed);
        return std::exchange(entry.value, std::move(value));
      }
    }
    // Absent: look again under the exclusive lock, since another writer may
    // have created the key in between; its version then counts this write.
    auto store_guard = take<ExclusiveGuard>(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      entries_.try_emplace(std::string(key), std::move(value));
      return std::nullopt;
    }
    Entry& entry = it->second;  // the exclusive store lock excludes entry-lock holders
    entry.version.fetch_add(1, std::memory_order_relaxed);
    return std::exchange(entry.value, std::move(value));
  }

  // The key's version; nothing when the key is absent. O(1).
  std::optional<std::uint64_t> version(std::string_view key) const {
    auto store_guard = take<SharedGuard>(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.version.load(std::memory_order_relaxed);
  }

  bool contains(std::string_view key) const {
    auto store_guard = take<SharedGuard>(lock_);
    return entries_.find(key) != entries_.end();
  }

  // Every key, in no particular order. O(n).
  std::vector<std::string> keys() const {
    auto store_guard = take<SharedGuard>(lock_);
    std::vector<std::string> copied;
    copied.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) copied.push_back(key);
    return copied;
  }

  // Removes `key` and returns its value; nothing when the key is absent. O(1).
  std::optional<Value> remove(std::string_view key) {
    typename EntryMap::node_type removed;
    {
      auto store_guard = take<ExclusiveGuard>(lock_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return std::nullopt;
      removed = entries_.extract(it);
    }
    return std::move(removed.mapped().value);
  }

  // Calls `visit(value)` for each value, stopping at the first nonzero result,
  // which it returns. Takes no lock.
  template <class Visit>
  int for_each_value(Visit visit) {
    for (auto& [key, entry] : entries_) {
      if (const int r = visit(entry.value)) return r;
    }
    return 0;
  }

  // Empties the store, then calls `release(value)` for each value it held:
  // code run by a release sees an empty store. Takes no lock. Allocates
  // nothing.
  template <class Release>
  void clear(Release release) {
    EntryMap doomed(0, entries_.hash_function());
    doomed.swap(entries_);
    for (auto& [key, entry] : doomed) release(entry.value);
  }

 private:
  struct Entry {
    explicit Entry(Value v) noexcept(std::is_nothrow_move_constructible_v<Value>) : value(std::move(v)) {}
    mutable RwLock lock;
    Value value;
    std::atomic<std::uint64_t> version{0};
  };
  using EntryMap = std::unordered_map<std::string, Entry, PerInstanceStringHash, std::equal_to<>>;
  using SharedGuard = std::shared_lock<RwLock>;
  using ExclusiveGuard = std::unique_lock<RwLock>;

  template <class Guard>
  static Guard take(RwLock& lock) {
    Guard guard(lock, std::defer_lock);
    Wait::lock(guard);
    return guard;
  }

  mutable RwLock lock_;
  EntryMap entries_;
};

}  // namespace kavex
