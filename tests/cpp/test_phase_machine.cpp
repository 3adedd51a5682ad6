/*
 * Tests PhaseMachine<T>, which starts in Pending and records every move in its history, including
 * a move to the phase it is already in. move_to returns the previous phase together with the
 * observers registered at the moment of the move. The tests check that a later registration does
 * not change an earlier move's list and that take_observers empties the list. They also check that
 * concurrent moves from several threads are each recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/phase_machine.hpp"

namespace kavex::flux {
namespace {

using P = Phase;

TEST(PhaseMachine, RecordsEveryMoveAndHandsBackTheOldPhase) {
  PhaseMachine<int> machine;
  EXPECT_EQ(machine.current(), P::Pending);
  EXPECT_EQ(machine.history(), std::vector<P>{P::Pending});
  EXPECT_EQ(machine.move_to(P::Running).old_phase, P::Pending);
  EXPECT_EQ(machine.move_to(P::Running).old_phase, P::Running);  // a move to the same phase counts too
  EXPECT_EQ(machine.move_to(P::Failed).old_phase, P::Running);
  EXPECT_EQ(machine.current(), P::Failed);
  EXPECT_EQ(machine.history(), (std::vector<P>{P::Pending, P::Running, P::Running, P::Failed}));
  EXPECT_EQ(phase_name(P::WaitingIO), "WaitingIO");
}

TEST(PhaseMachine, MoveSnapshotsTheObserversRegisteredBeforeIt) {
  PhaseMachine<std::string> machine;
  machine.add_observer("a");
  auto first = machine.move_to(P::Running);
  machine.add_observer("b");  // as an observer of the first move would
  // The first move's list is fixed when the move happens, so b, added afterwards, is absent.
  EXPECT_EQ(first.observers, std::vector<std::string>{"a"});
  EXPECT_EQ(machine.move_to(P::Complete).observers, (std::vector<std::string>{"a", "b"}));

  std::vector<std::string> seen;
  machine.for_each_observer([&](const std::string& o) { seen.push_back(o); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(machine.take_observers().size(), 2u);
  // Once take_observers has handed back both observers, a further move carries none.
  EXPECT_TRUE(machine.move_to(P::Running).observers.empty());
}

TEST(PhaseMachine, MovesFromManyThreadsAreAllRecorded) {
  PhaseMachine<int> machine;
  machine.add_observer(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(machine.move_to(i % 2 ? P::Complete : P::Running).observers.size(), 1u);
        // Reading the history while other threads move exercises reads alongside writes.
        machine.history();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto history = machine.history();
  // Four threads of 1000 moves plus the initial Pending entry make 4001 entries. Each thread moves
  // to Running on even i, 500 times, so 2000 in all.
  ASSERT_EQ(history.size(), 4001u);
  EXPECT_EQ(std::count(history.begin(), history.end(), P::Running), 2000);
}

}  // namespace
}  // namespace kavex::flux
