// Locks that may stay held while Python code runs, and the object slots
// built on them (the engine's worker slot while the worker runs, its schema
// slot while the validator runs, its commit lock while a transaction
// validates and installs its state).
//
// - Another thread that needs the lock waits for it with the interpreter lock
//   released, so the holder (which needs the interpreter lock to run Python
//   code) can finish.
// - The holder's own thread asking again (a worker re-attaching itself, a
//   validator replacing the schema) raises RuntimeError at once instead of
//   deadlocking.
// - Locks of one object may be ranked: each names the lock ranked right
//   after it. A thread holding a lock never waits for one ranked before it:
//   that request raises RuntimeError at once. So two threads never wait for
//   each other: the one that would close the circle raises instead.
// - A slot's reference is read and written only with the interpreter lock
//   held and the slot locked; a replaced object is released after unlocking,
//   since its finaliser may run Python code.
#pragma once

#include <atomic>
#include <mutex>

#include "py/ref.hpp"

namespace kavex::py {

class HeldLock {
 public:
  // `what` names the lock in messages ("the engine's commit lock"); `next`,
  // when given, is the lock ranked right after this one.
  explicit HeldLock(const char* what, const HeldLock* next = nullptr) noexcept : what_(what), next_(next) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  class Guard {
   public:
    explicit Guard(HeldLock& lock);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    HeldLock& lock_;
    // Owns the mutex from the moment it is taken: when re-taking the
    // interpreter lock ends a daemon thread at exit, its unwind still
    // unlocks it.
    std::unique_lock<std::mutex> held_;
  };

 private:
  // Raises if this thread holds this lock or one ranked after it.
  void refuse_out_of_order(unsigned long me) const;

  const char* what_;
  const HeldLock* next_;
  std::mutex mutex_;
  std::atomic<unsigned long> owner_{0};  // the holding thread, 0 when free
};

class HeldSlot {
 public:
  explicit HeldSlot(const char* what, const HeldLock* next = nullptr) noexcept : lock_(what, next) {}

  class Guard {
   public:
    explicit Guard(HeldSlot& slot) : slot_(slot), held_(slot.lock_) {}
    // The stored object, or null when the slot is empty.
    PyObject* get() const noexcept { return slot_.value_.get(); }
    // Stores `value` (null empties the slot) and returns the previous one,
    // for the caller to release after the guard.
    Ref replace(Ref value) noexcept {
      slot_.value_.swap(value);
      return value;
    }

   private:
    HeldSlot& slot_;
    HeldLock::Guard held_;
  };

  // Replaces the stored object; the old one is released after unlocking.
  void set(Ref value);

  // The slot's lock, for ranking other locks before it.
  const HeldLock& lock() const noexcept { return lock_; }

  // For the cycle collector and tp_clear, which run with the interpreter
  // lock held and never while the slot is used by a live call chain.
  PyObject* peek() const noexcept { return value_.get(); }
  Ref steal_for_clear() noexcept { return std::move(value_); }

 private:
  HeldLock lock_;
  Ref value_;
};

}  // namespace kavex::py
