/*
 * Checks the flux Graph, built from a document's nodes mapping and walked from the node that start
 * names. The walk reports each visited node by id, asks a callback for each condition, and polls
 * at regular steps. It ends normally at a node with no usable next, throws GraphError for a
 * malformed entry it reaches, and throws WalkLimit once visits pass the limit. walk records all of
 * this so the tests compare whole runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/flux_graph.hpp"

namespace kavex::flux {
namespace {

// The result of one walk: the path, the conditions asked (in order), the
// number of polls, and how it ended ("" when it ended normally).
struct Walked {
  std::vector<std::string> path;
  std::vector<std::string> asked;
  int polls = 0;
  std::string failure;
};

// Walks `doc`'s graph; a condition holds when its text is in `true_conditions`.
Walked walk(const std::string& doc, std::uint64_t limit = 1000, const std::vector<std::string>& true_conditions = {}) {
  // Every document walked here has a nodes key, so build must give a graph.
  const auto graph = Graph::build(yaml::read_document(doc));
  EXPECT_TRUE(graph.has_value());
  Walked out;
  try {
    graph->walk(
        limit, [&](std::uint32_t id) { out.path.push_back(graph->name(id)); },
        [&](std::uint32_t, const std::string& text) {
          out.asked.push_back(text);
          // A condition holds only when its exact trimmed text is listed.
          return std::find(true_conditions.begin(), true_conditions.end(), text) != true_conditions.end();
        },
        [&] { ++out.polls; });
  } catch (const GraphError& e) {
    out.failure = e.what();
  } catch (const WalkLimit&) {
    out.failure = "limit";
  }
  return out;
}

using Names = std::vector<std::string>;

// A graph exists only when the root is a mapping with a nodes key, even when that key's value is
// null.
TEST(FluxGraph, OnlyADocumentWithNodesHasAGraph) {
  EXPECT_FALSE(Graph::build(yaml::read_document("steps: [a]")).has_value());
  EXPECT_FALSE(Graph::build(yaml::read_document("[nodes]")).has_value());
  EXPECT_TRUE(Graph::build(yaml::read_document("nodes: ~")).has_value());
}

// An "if" key followed by spaces is a condition whose text is trimmed, so "if   ok  " asks "ok".
// Keys like "other" and "ifx" are not followed. else is taken when reached, and entries after it
// are never looked at. A repeated node name keeps its first entry.
TEST(FluxGraph, FollowsLinksConditionsAndElse) {
  const char* doc =
      "nodes:\n"
      "  start: fetch\n"
      "  fetch: {next: check}\n"
      "  check:\n"
      "    next:\n"
      "      if   ok  : publish\n"
      "      other: ignored\n"
      "      ifx: ignored\n"
      "      else: retry\n"
      "      if late: never\n"
      "  publish: {}\n"
      "  retry: {next: gone}\n"
      "  fetch: {next: shadowed}\n";  // the first entry of a name wins
  Walked ok = walk(doc, 1000, {"ok"});
  EXPECT_EQ(ok.path, (Names{"fetch", "check", "publish"}));
  EXPECT_EQ(ok.asked, Names{"ok"});
  Walked other = walk(doc);
  EXPECT_EQ(other.path, (Names{"fetch", "check", "retry", "gone"}));
  EXPECT_EQ(other.asked, Names{"ok"});  // "if late" comes after the else
  EXPECT_EQ(other.failure, "");
}

// start names the first node but is not itself visited. A node given as a plain string, a next
// that is neither a string nor a mapping, or an if with no match all end the walk normally. A
// non-string key fails only if reached before an else, so {else: b, 7: c} goes to b. Tags anywhere
// are ignored.
TEST(FluxGraph, EndsAndErrors) {
  struct Case {
    const char* doc;
    Names path;
    const char* failure;
  };
  const Case cases[] = {
      {"nodes: {a: b}", {}, "Missing 'start' node"},
      {"nodes: [start]", {}, "Missing 'start' node"},
      {"nodes: {start: [a]}", {}, "Start node must be string"},
      {"nodes: {start: a}", {"a"}, ""},
      {"nodes: {start: a, a: b}", {"a"}, ""},
      {"nodes: {start: a, a: {next: 5}}", {"a"}, ""},
      {"nodes: {start: a, a: {next: {'if c': b}}}", {"a"}, ""},
      {"nodes: {start: a, a: {next: {else: b, 7: c}}}", {"a", "b"}, ""},
      {"nodes: {start: a, a: {next: {7: c}}}", {"a"}, "Condition key must be string"},
      {"nodes: {start: a, a: {next: {'if c': [x]}}}", {"a"}, "Target must be string"},
      {"nodes: {start: a, a: {next: {x: [c]}}}", {"a"}, "Target must be string"},
      {"nodes: !g {start: !s a, a: {next: !t b}, !k b: {next: {!q else: !r c}}}", {"a", "b", "c"}, ""},
      // `start` is a name like any other.
      {"nodes: {start: start}", {"start"}, ""},
  };
  for (const Case& c : cases) {
    Walked w = walk(c.doc);
    EXPECT_EQ(w.path, c.path) << c.doc;
    EXPECT_EQ(w.failure, c.failure) << c.doc;
  }
}

// The limit counts visited names: a two-node chain fits a limit of 2 but fails at 1, and limit 0
// fails before the first node.
TEST(FluxGraph, LimitCountsNames) {
  EXPECT_EQ(walk("nodes: {start: a, a: {next: b}}", 2).path, (Names{"a", "b"}));
  EXPECT_EQ(walk("nodes: {start: a, a: {next: b}}", 1).failure, "limit");
  EXPECT_EQ(walk("nodes: {start: a}", 0).failure, "limit");
}

// Builds n0 → n1 → … → n(size-1) → n0. With conditional_link the closing edge is "if go", so each
// lap asks one condition.
std::string ring(int size, bool conditional_link) {
  std::string doc = "nodes:\n  start: n0\n";
  for (int i = 0; i < size; ++i) {
    const std::string next = "n" + std::to_string((i + 1) % size);
    if (i == size - 1 && conditional_link) {
      doc += "  n" + std::to_string(i) + ": {next: {'if go': " + next + "}}\n";
    } else {
      doc += "  n" + std::to_string(i) + ": {next: " + next + "}\n";
    }
  }
  return doc;
}

// With no condition in the loop the walk cannot change course, so it ends with the limit error
// soon after repeating instead of running to UINT32_MAX. The bound 3 × size + 2 leaves room for a
// few laps.
TEST(FluxGraph, UnconditionalCycleEndsSoonAfterItRepeats) {
  for (int size : {1, 2, 7, 1000}) {
    Walked w = walk(ring(size, false), UINT32_MAX);
    EXPECT_EQ(w.failure, "limit");
    EXPECT_LE(w.path.size(), 3u * size + 2) << size;
  }
  // A tail before the cycle, and an else that is taken without asking
  // anything, hold no condition either.
  Walked tail = walk("nodes: {start: a, a: {next: b}, b: {next: {else: c}}, c: {next: b}}", UINT32_MAX);
  EXPECT_EQ(tail.failure, "limit");
  EXPECT_LE(tail.path.size(), 10u);
}

// The last of the three nodes asks "go" once per lap, so 20000 visits give 20000 / 3 = 6666 asks.
// A poll comes every kPollInterval visits.
TEST(FluxGraph, CycleThroughAConditionRunsToTheLimitAndPolls) {
  // The condition may change its answer between passes: only the limit
  // ends the walk.
  Walked w = walk(ring(3, true), 20000, {"go"});
  EXPECT_EQ(w.failure, "limit");
  EXPECT_EQ(w.path.size(), 20000u);
  EXPECT_EQ(w.asked.size(), 20000u / 3);
  EXPECT_EQ(w.polls, static_cast<int>(20000 / Graph::kPollInterval));
  // Conditions that were false on a node, then an else back into a cycle.
  Walked stale = walk("nodes: {start: a, a: {next: {'if x': z, else: b}}, b: {next: a}}", 5000);
  EXPECT_EQ(stale.failure, "limit");
  EXPECT_EQ(stale.path.size(), 5000u);
}

// n0 to n99999 plus the target n100000, which has no entry and ends the walk, give 100001 visits,
// each name once. name_count includes names that appear only as targets.
TEST(FluxGraph, LongChainIsWalkedOnce) {
  std::string doc = "nodes:\n  start: n0\n";
  constexpr int kNodes = 100000;
  for (int i = 0; i < kNodes; ++i) doc += "  n" + std::to_string(i) + ": {next: n" + std::to_string(i + 1) + "}\n";
  const auto graph = Graph::build(yaml::read_document(doc));
  std::uint64_t visited = 0;
  graph->walk(
      UINT32_MAX, [&](std::uint32_t) { ++visited; }, [](std::uint32_t, const std::string&) { return false; }, [] {});
  EXPECT_EQ(visited, kNodes + 1u);
  EXPECT_EQ(graph->name_count(), kNodes + 1u);
}

// A throwing poll stops the walk, and its exception passes through unchanged. The first poll comes
// after exactly kPollInterval visits.
TEST(FluxGraph, PollMayStopTheWalk) {
  const auto graph = Graph::build(yaml::read_document(ring(2, true)));
  struct Stop {};
  std::uint64_t visited = 0;
  EXPECT_THROW(graph->walk(
                   UINT32_MAX, [&](std::uint32_t) { ++visited; },
                   [](std::uint32_t, const std::string&) { return true; }, [] { throw Stop{}; }),
               Stop);
  EXPECT_EQ(visited, Graph::kPollInterval);
}

}  // namespace
}  // namespace kavex::flux
