// The workflow engine's phase machine: the current phase of a run, every
// phase entered so far, and the observers to tell about each change.
//
// Guarantees
//   - The history starts with Pending and grows by one entry per move, for
//     the life of the machine; it is never trimmed. Any phase may follow any
//     other, the current one included.
//   - `move_to` hands back the phase it replaced and a snapshot of the
//     observers registered before it: the caller tells them with no lock
//     held, so an observer may read the machine or register further
//     observers (those hear from the next move on).
//   - Constructing a machine allocates nothing and cannot fail.
//
// Locks
//   The phase, the history and the observer list each have a mutex of their
//   own. No two are ever held together and each is held only to read or
//   write its field, never while an observer runs. The old phase is read
//   and the new one stored in one section, so moves on several threads at
//   once hand back old phases that chain up.
//   In the extension every caller also holds the interpreter lock, which
//   already serialises all of this; the mutexes matter only for code that
//   runs without it (the unit tests, or a future caller that releases the
//   interpreter lock).
//
// `Observer` is whatever the caller registers (a Python reference in the
// extension); copying one must not throw anything but std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace kavex::flux {

enum class Phase : std::uint8_t { Pending, Running, WaitingIO, Complete, Failed };

inline constexpr std::array<std::string_view, 5> kPhaseNames = {"Pending", "Running", "WaitingIO", "Complete",
                                                                "Failed"};

constexpr std::string_view phase_name(Phase phase) noexcept { return kPhaseNames[static_cast<std::size_t>(phase)]; }

template <class Observer>
class PhaseMachine {
 public:
  struct Move {
    Phase old_phase;
    std::vector<Observer> observers;  // registered before the move, in order
  };

  PhaseMachine() noexcept = default;
  PhaseMachine(const PhaseMachine&) = delete;
  PhaseMachine& operator=(const PhaseMachine&) = delete;

  Phase current() const {
    std::lock_guard lock(state_mutex_);
    return state_;
  }

  // Every phase entered, oldest first, starting with Pending.
  std::vector<Phase> history() const {
    std::vector<Phase> out;
    std::lock_guard lock(history_mutex_);
    out.reserve(moves_.size() + 1);
    out.push_back(Phase::Pending);
    out.insert(out.end(), moves_.begin(), moves_.end());
    return out;
  }

  void add_observer(Observer observer) {
    std::lock_guard lock(observers_mutex_);
    observers_.push_back(std::move(observer));
  }

  // Stores `next`, records it and returns what the caller tells observers.
  // On std::bad_alloc (recording or snapshotting) the phase has moved but
  // the history or the snapshot may lack the move.
  Move move_to(Phase next) {
    Move move{};
    {
      std::lock_guard lock(state_mutex_);
      move.old_phase = std::exchange(state_, next);
    }
    {
      std::lock_guard lock(history_mutex_);
      moves_.push_back(next);
    }
    {
      std::lock_guard lock(observers_mutex_);
      move.observers = observers_;
    }
    return move;
  }

  // Calls `fn(observer)` for each registered observer, under the observer
  // lock: `fn` must not call back into the machine.
  template <class F>
  void for_each_observer(F&& fn) const {
    std::lock_guard lock(observers_mutex_);
    for (const Observer& observer : observers_) fn(observer);
  }

  // Empties the observer list and returns what it held, so the caller can
  // release the observers with no lock held.
  std::vector<Observer> take_observers() {
    std::vector<Observer> out;
    std::lock_guard lock(observers_mutex_);
    out.swap(observers_);
    return out;
  }

 private:
  mutable std::mutex state_mutex_;
  Phase state_ = Phase::Pending;
  mutable std::mutex history_mutex_;
  std::vector<Phase> moves_;  // the history after its first, implicit, Pending
  mutable std::mutex observers_mutex_;
  std::vector<Observer> observers_;
};

}  // namespace kavex::flux
