// A reader-writer lock in one atomic word, for critical sections of a few
// instructions that are rarely contended.
//
// - Readers share the lock; a writer excludes readers and other writers.
// - Uncontended, locking and unlocking cost one atomic read-modify-write each
//   (std::shared_mutex costs a call into the pthread rwlock per operation).
// - A thread that must wait sleeps on the word (std::atomic::wait, a futex
//   on Linux). Unlockers wake sleepers only when some exist: a sleeper counts
//   itself in `sleepers_` before its last look at the word, and unlockers read
//   `sleepers_` after changing the word; both sequentially consistent, so one
//   of the two always sees the other.
// - Not fair (steady readers can starve a writer) and not recursive (locking
//   twice from one thread deadlocks): callers hold it for short sections that
//   call no code of their own.
//
// Meets the standard Lockable and SharedLockable requirements, so
// std::unique_lock and std::shared_lock work with it.
#pragma once

#include <atomic>
#include <cstdint>

namespace kavex {

class RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  bool try_lock() noexcept {
    std::uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() noexcept {
    while (!try_lock()) sleep_while([](std::uint32_t w) { return w != 0; });
  }
  void unlock() noexcept {
    word_.store(0, std::memory_order_seq_cst);
    wake();
  }

  bool try_lock_shared() noexcept {
    std::uint32_t w = word_.load(std::memory_order_relaxed);
    while (w < kMaxReaders) {
      if (word_.compare_exchange_weak(w, w + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void lock_shared() noexcept {
    while (!try_lock_shared()) sleep_while([](std::uint32_t w) { return w >= kMaxReaders; });
  }
  void unlock_shared() noexcept {
    word_.fetch_sub(1, std::memory_order_seq_cst);
    wake();
  }

  // Threads currently counted as waiting for the lock (each counts itself
  // just before its last look at the word): lets a test wait until its
  // threads are asleep instead of guessing with a pause.
  std::uint32_t sleepers() const noexcept { return sleepers_.load(std::memory_order_seq_cst); }

 private:
  // The word: 0 free, 1..kMaxReaders-1 that many readers, kWriter one writer.
  static constexpr std::uint32_t kWriter = 0xffffffffu;
  static constexpr std::uint32_t kMaxReaders = kWriter - 1;

  template <class Blocked>
  void sleep_while(Blocked blocked) noexcept {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    std::uint32_t w = word_.load(std::memory_order_seq_cst);
    if (blocked(w)) word_.wait(w, std::memory_order_seq_cst);  // returns once the word is no longer w
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  void wake() noexcept {
    if (sleepers_.load(std::memory_order_seq_cst) != 0) word_.notify_all();
  }

  std::atomic<std::uint32_t> word_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace kavex
