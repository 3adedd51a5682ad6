// The `nodes` graph of a workflow document and the walk that follows it from
// its `start` entry.
//
// The document form:
//   nodes:
//     start: fetch                 # the first name of the path
//     fetch: {next: check}         # an unconditional link
//     check:
//       next:                      # entries tried in document order:
//         if domain['ok']: publish #   "if " + condition: taken when true
//         else: retry              #   "else": always taken
//     publish: {}                  # no `next`: the path ends here
// A name with no node, a node that is not a mapping, and a `next` that is
// neither a string nor a mapping end the path after that name. Tags are
// looked through everywhere. The first entry of a name wins.
//
// Indexing
//   `Graph::build` reads the document once (at engine construction) into a
//   table of the names reachable from `start`, each with its link resolved
//   to name numbers; conditions are numbered too, so a caller can keep one
//   compiled form per condition. The walk then costs constant time per name
//   plus its conditions, and never looks at the document again. Building
//   costs time linear in the size of the `nodes` mapping. Malformed entries
//   of a `next` mapping are recorded where the walk would meet them and
//   reported only if it does.
//
// Walk bounds
//   The path may hold at most `limit` names; reaching the limit ends the
//   walk with `WalkLimit`. A walk that revisits a name through links that
//   evaluated no condition can never end (every step from there on is
//   fixed), so it ends with `WalkLimit` once the repetition is seen: within
//   a few times the length of the stretch walked since the last condition
//   (Brent's cycle detection, in constant memory). Every 4096 names the walk calls `poll`, which may throw to stop
//   it (the extension checks for Ctrl-C there).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/yaml_tree.hpp"

namespace kavex::flux {

// A malformed graph met by the walk; `what()` is the message for the caller.
class GraphError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The path reached the walk's limit, or was found never to end.
struct WalkLimit {};

class Graph {
 public:
  struct Condition {
    std::string text;  // the key after "if ", without surrounding whitespace
    std::uint32_t target;
  };

  // The graph of a document whose root has a `nodes` key (whatever its
  // value); nothing when there is none.
  static std::optional<Graph> build(const yaml::Node& root);

  const std::string& name(std::uint32_t id) const noexcept { return names_[id]; }
  std::size_t name_count() const noexcept { return names_.size(); }
  std::size_t condition_count() const noexcept { return conditions_.size(); }

  static constexpr std::uint32_t kPollInterval = 4096;

  // Walks the path: `visit(id)` for each name on it, in order;
  // `holds(slot, condition) -> bool` for each condition reached (it may
  // throw to end the walk); `poll()` every kPollInterval names. Throws
  // GraphError and WalkLimit as described above.
  template <class Visit, class Holds, class Poll>
  void walk(std::uint64_t limit, Visit&& visit, Holds&& holds, Poll&& poll) const;

 private:
  enum class StartKind : std::uint8_t { Missing, NotString, Found };
  enum class LinkKind : std::uint8_t { End, Goto, Branch };
  // How a branch ends when none of its conditions holds.
  enum class BranchEnd : std::uint8_t { Stop, Else, BadKey, BadTarget };
  struct Link {
    LinkKind kind = LinkKind::End;
    BranchEnd end = BranchEnd::Stop;
    std::uint32_t target = 0;  // Goto; Branch ending in Else
    std::uint32_t first_condition = 0;
    std::uint32_t condition_count = 0;
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;

  class Builder;

  StartKind start_ = StartKind::Missing;
  std::vector<std::string> names_;  // name 0 is the start when it was found
  std::vector<Link> links_;         // one per name
  std::vector<Condition> conditions_;
};

template <class Visit, class Holds, class Poll>
void Graph::walk(std::uint64_t limit, Visit&& visit, Holds&& holds, Poll&& poll) const {
  if (start_ == StartKind::Missing) throw GraphError("Missing 'start' node");
  if (start_ == StartKind::NotString) throw GraphError("Start node must be string");
  std::uint32_t current = 0;
  std::uint64_t length = 0;
  // Brent's cycle detection over the stretch walked since the last
  // condition was evaluated: `saved` is a name of that stretch, compared
  // with each later one; it moves forward at doubling distances.
  std::uint32_t saved = kNone;
  std::uint64_t power = 1, distance = 0;
  for (;;) {
    if (length >= limit) throw WalkLimit{};
    visit(current);
    if (++length % kPollInterval == 0) poll();
    const Link& link = links_[current];
    std::uint32_t next = kNone;
    if (link.kind == LinkKind::End) return;
    if (link.kind == LinkKind::Goto) {
      next = link.target;
    } else {
      for (std::uint32_t i = 0; i < link.condition_count && next == kNone; ++i) {
        const std::uint32_t slot = link.first_condition + i;
        if (holds(slot, conditions_[slot].text)) next = conditions_[slot].target;
      }
      if (link.condition_count != 0) {
        saved = kNone;  // a condition decided: what follows may differ next time
        power = 1;
        distance = 0;
      }
      if (next == kNone) {
        switch (link.end) {
          case BranchEnd::Stop:
            return;
          case BranchEnd::Else:
            next = link.target;
            break;
          case BranchEnd::BadKey:
            throw GraphError("Condition key must be string");
          case BranchEnd::BadTarget:
            throw GraphError("Target must be string");
        }
      }
    }
    if (next == saved) throw WalkLimit{};
    if (++distance == power) {
      saved = next;
      power *= 2;
      distance = 0;
    }
    current = next;
  }
}

}  // namespace kavex::flux
