/*
 * Builds the walkable graph from a document's `nodes` mapping. `Graph::build` makes a Builder,
 * which first indexes the mapping's string keys to their values and then numbers names in the
 * order they are discovered, starting from `start`. Each new name gets a default link slot, and
 * `build` then resolves the link of every numbered name into `Graph::links_`. A branch's
 * conditions go into `Graph::conditions_` as one contiguous run.
 */
#include "core/flux_graph.hpp"

#include <string_view>
#include <unordered_map>

#include "core/flux.hpp"
#include "core/string_hash.hpp"

namespace kavex::flux {

namespace {

using yaml::Kind;
using yaml::Node;

// Returns an empty view when `s` holds only whitespace; for example "  x " becomes "x".
std::string_view trim(std::string_view s) noexcept {
  constexpr std::string_view space = " \t\n\r\f\v";
  const std::size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Names are the document's own texts: the views stay valid while it is read.
using NameTable = std::unordered_map<std::string_view, std::uint32_t, SeededStringHash>;
using NodeTable = std::unordered_map<std::string_view, const Node*, SeededStringHash>;

}  // namespace

class Graph::Builder {
 public:
  Builder(Graph& graph, const Node& nodes) : g_(graph) {
    nodes_.reserve(nodes.size());
    for (yaml::EntryRef entry : nodes.entries()) {
      const Node& key = entry.key.untagged();
      // try_emplace keeps the first node of a repeated name, and keys that are not strings are
      // skipped.
      if (key.is(Kind::String)) nodes_.try_emplace(key.text, &entry.value.untagged());
    }
  }

  void build() {
    const auto start = nodes_.find("start");
    // With no `start` the graph stays `Missing` and holds no names, so the walk throws.
    if (start == nodes_.end()) return;
    if (!start->second->is(Kind::String)) {
      g_.start_ = StartKind::NotString;
      return;
    }
    g_.start_ = StartKind::Found;
    intern(start->second->text);
    // Resolving a name's link may add names; links_ grows with them.
    for (std::uint32_t id = 0; id < views_.size(); ++id) {
      const Link link = resolve(views_[id]);
      // resolve may append to links_, so its result is kept in a local before the slot is indexed.
      g_.links_[id] = link;
    }
  }

 private:
  std::uint32_t intern(std::string_view name) {
    // This number is used only when the name is new; a name seen before returns its existing id.
    const auto id = static_cast<std::uint32_t>(g_.names_.size());
    const auto [at, added] = ids_.try_emplace(name, id);
    if (added) {
      views_.push_back(name);
      g_.names_.emplace_back(name);
      g_.links_.emplace_back();
    }
    return at->second;
  }

  Link resolve(std::string_view name) {
    Link link;
    const auto found = nodes_.find(name);
    if (found == nodes_.end()) return link;
    const Node* next = lookup(*found->second, "next");
    if (next == nullptr) return link;
    if (next->is(Kind::String)) {
      link.kind = LinkKind::Goto;
      link.target = intern(next->text);
      return link;
    }
    if (!next->is(Kind::Mapping)) return link;
    link.kind = LinkKind::Branch;
    // Nothing else appends to conditions_ while the loop runs, so this link's conditions are
    // consecutive from here.
    link.first_condition = static_cast<std::uint32_t>(g_.conditions_.size());
    // Entries after the first one that is always taken (or malformed) are
    // never reached.
    for (yaml::EntryRef entry : next->entries()) {
      const Node& key = entry.key.untagged();
      if (!key.is(Kind::String)) {
        link.end = BranchEnd::BadKey;
        break;
      }
      const Node& target = entry.value.untagged();
      if (!target.is(Kind::String)) {
        link.end = BranchEnd::BadTarget;
        break;
      }
      if (key.text == "else") {
        link.end = BranchEnd::Else;
        link.target = intern(target.text);
        break;
      }
      // Other keys are skipped without an error; "if  ok " yields the condition "ok".
      if (key.text.starts_with("if ")) {
        g_.conditions_.push_back({std::string(trim(std::string_view(key.text).substr(3))), intern(target.text)});
        ++link.condition_count;
      }
    }
    return link;
  }

  Graph& g_;
  NodeTable nodes_;  // the first node of each name
  NameTable ids_;
  std::vector<std::string_view> views_;  // each name as the document holds it, by number
};

std::optional<Graph> Graph::build(const yaml::Node& root) {
  const Node* nodes = lookup(root.untagged(), "nodes");
  if (nodes == nullptr) return std::nullopt;
  Graph graph;
  Builder(graph, *nodes).build();
  return graph;
}

}  // namespace kavex::flux
