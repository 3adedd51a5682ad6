#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "core/guarded_list.hpp"

namespace kavex {
namespace {

TEST(GuardedList, TakePushFrontAndMoveKeepOrder) {
  GuardedList<int> a, b;
  for (int i = 0; i < 3; ++i) a.push_back(i);
  std::vector<int> taken = a.take_all();
  EXPECT_TRUE(a.empty());
  a.push_back(10);
  a.push_front({taken.begin() + 1, taken.end()});
  EXPECT_EQ(a.snapshot(), (std::vector<int>{1, 2, 10}));
  b.push_back(-1);
  a.move_all_to(b);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.snapshot(), (std::vector<int>{-1, 1, 2, 10}));
}

// Counts the moves of every instance: the cost of growing a list.
struct CountedMove {
  static inline std::size_t moves = 0;
  CountedMove() = default;
  CountedMove(CountedMove&&) noexcept { ++moves; }
  CountedMove& operator=(CountedMove&&) noexcept {
    ++moves;
    return *this;
  }
};

TEST(GuardedList, HandingOverOneItemAtATimeIsAmortisedConstant) {
  // One-message transactions handing their message to a growing backlog:
  // the backlog must grow geometrically, not by one slot per hand-off.
  GuardedList<CountedMove> backlog;
  constexpr std::size_t kHandOffs = 20000;
  CountedMove::moves = 0;
  for (std::size_t i = 0; i < kHandOffs; ++i) {
    GuardedList<CountedMove> one;
    one.push_back(CountedMove());
    one.move_all_to(backlog);
  }
  EXPECT_LT(CountedMove::moves, 8 * kHandOffs);
  EXPECT_EQ(backlog.take_all().size(), kHandOffs);
}

}  // namespace
}  // namespace kavex
