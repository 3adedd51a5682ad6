// A mutex-guarded growable list shared by handle: the outbox message list.
//
// Every holder of the same `std::shared_ptr<GuardedList<T>>` sees one list.
// The mutex is held only for the short append, copy, take or insert; callers
// never hold it while running other code. Where two lists are locked together
// the caller keeps a fixed order (see `move_all_to`).
#pragma once

#include <iterator>
#include <mutex>
#include <vector>

namespace kavex {

template <class T>
class GuardedList {
 public:
  void push_back(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }

  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // Moves every item out, in order, leaving the list empty.
  std::vector<T> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    out.swap(items_);
    return out;
  }

  // Puts `batch` back in front of whatever the list holds now, in order.
  void push_front(std::vector<T> batch) {
    std::lock_guard lock(mutex_);
    batch.insert(batch.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.swap(batch);
  }

  // Moves every item of this list to the end of `target`, in order. Locks
  // this list first, then `target`: the one order used for any two lists.
  // Amortised constant per item however long `target` is: its storage grows
  // geometrically (a reserve of the exact size here would copy the whole
  // backlog on every hand-off).
  void move_all_to(GuardedList& target) {
    std::lock_guard mine(mutex_);
    std::lock_guard theirs(target.mutex_);
    if (target.items_.empty()) {
      target.items_.swap(items_);
    } else {
      target.items_.insert(target.items_.end(), std::make_move_iterator(items_.begin()),
                           std::make_move_iterator(items_.end()));
    }
    items_.clear();
  }

  // Calls f(const T&) for each item, in order, with the mutex held, and
  // stops at the first non-zero result, which it returns (else 0). f must
  // not use this list.
  template <class F>
  int visit(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const T& item : items_) {
      if (const int r = f(item)) return r;
    }
    return 0;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

}  // namespace kavex
