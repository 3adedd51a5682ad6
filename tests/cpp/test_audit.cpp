/*
 * Checks AuditPolicy, which counts failures per key, turns each count into an action by level and
 * thresholds, and logs failures, warnings and successes to its event ring. The helper records the
 * action for a run of failures on one key. Later tests read the log messages and check how a
 * success resets or keeps counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/audit_policy.hpp"
#include "event_ring_messages.hpp"

namespace kavex {
namespace {

using Action = FailureOutcome::Action;

// Each call adds one failure for key "k", so entry i holds the action at count i + 1.
std::vector<Action> actions(AuditPolicy& policy, int failures) {
  std::vector<Action> out;
  for (int i = 0; i < failures; ++i) out.push_back(policy.fail("k").action);
  return out;
}

// Stop and Abort act on every failure, and Count never acts, even with threshold_max 0. Block with
// min 2 and max 3 gives None at count 1, Warn at 2 and 3, and Block from 4 on. The count keeps
// rising after blocking, reaching 5 here.
TEST(AuditPolicy, LevelsDecideEachFailure) {
  AuditPolicy stop({.level = AuditLevel::Stop}, 10);
  EXPECT_EQ(actions(stop, 2), (std::vector<Action>{Action::Stop, Action::Stop}));
  AuditPolicy abort({.level = AuditLevel::Abort}, 10);
  EXPECT_EQ(actions(abort, 1), (std::vector<Action>{Action::Abort}));
  AuditPolicy count({.level = AuditLevel::Count, .threshold_max = 0}, 10);
  EXPECT_EQ(actions(count, 3), (std::vector<Action>(3, Action::None)));
  AuditPolicy block({.level = AuditLevel::Block, .threshold_max = 3, .threshold_min = 2}, 10);
  EXPECT_EQ(actions(block, 5),
            (std::vector<Action>{Action::None, Action::Warn, Action::Warn, Action::Block, Action::Block}));
  EXPECT_EQ(block.count("k"), 5u);
}

// With min 5 above max 2 the warning range is empty: counts 1 and 2 give None, and 3 blocks at
// once.
TEST(AuditPolicy, MinimumAboveMaximumNeverWarns) {
  AuditPolicy policy({.threshold_max = 2, .threshold_min = 5}, 10);
  EXPECT_EQ(actions(policy, 3), (std::vector<Action>{Action::None, Action::None, Action::Block}));
}

// warned logs the count it is given against threshold_max, as "(1/3)". succeed logs "Success" and
// brings the count back to 0. log adds free text unchanged.
TEST(AuditPolicy, LogsFailuresWarningsAndSuccesses) {
  AuditPolicy policy({.threshold_max = 3, .threshold_min = 1}, 10);
  FailureOutcome out = policy.fail("k");
  policy.warned("k", out.count);
  policy.succeed("k");
  policy.log("other", "free text");
  EXPECT_EQ(messages(policy.events()), (std::vector<std::string>{"Fail #1", "WARN: Approaching threshold (1/3)",
                                                                 "Success", "free text"}));
  EXPECT_EQ(policy.count("k"), 0u);
  EXPECT_EQ(policy.warning_message(2), "WARNING: Approaching threshold (2/3)");
  EXPECT_EQ(policy.block_message("k"), "Audit Blocked: k exceeded threshold 3");
}

// With the default config a success removes the key's entry entirely, so succeeding on 100
// never-failed keys leaves none counted.
TEST(AuditPolicy, AResetKeepsNoEntryBehind) {
  // A service that logs a success per request must not grow a count per request.
  AuditPolicy policy({}, 4);
  for (int i = 0; i < 100; ++i) policy.succeed("request-" + std::to_string(i));
  EXPECT_EQ(policy.counted_keys(), 0u);
  policy.fail("k");
  policy.fail("k");
  EXPECT_EQ(policy.counted_keys(), 1u);
  policy.succeed("k");
  EXPECT_EQ(policy.count("k"), 0u);
  EXPECT_EQ(policy.counted_keys(), 0u);
  EXPECT_EQ(policy.fail("k").count, 1u);  // counting starts again from 0
}

// With reset_on_success off, a success leaves the count of 2 as it was. A key never seen counts 0.
TEST(AuditPolicy, SuccessKeepsTheCountWithoutReset) {
  AuditPolicy policy({.level = AuditLevel::Count, .reset_on_success = false}, 4);
  policy.fail("k");
  policy.fail("k");
  policy.succeed("k");
  EXPECT_EQ(policy.count("k"), 2u);
  EXPECT_EQ(policy.count("absent"), 0u);
}

}  // namespace
}  // namespace kavex
