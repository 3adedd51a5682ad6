// A YAML value tree read with libyaml: one document in, plain C++ values out.
//
// Node kinds
//   Null, Bool, Number, String, Sequence, Mapping, and Tagged (an explicit
//   tag such as `!env x` wrapping the value it was written on). Use
//   `untagged()` to look through Tagged wrappers.
//
// Scalars
//   Quoted and block (`|`, `>`) scalars are always String. Plain scalars are
//   resolved in the YAML 1.2 core style:
//     ""  "~"  null  Null  NULL                         -> Null
//     true True TRUE false False FALSE                  -> Bool
//     [-+]?[0-9]+   0o[0-7]+   0x[0-9a-fA-F]+           -> Number (integral)
//     [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?
//     [-+]?.inf (.Inf .INF)   .nan (.NaN .NAN)          -> Number (floating)
//     anything else                                     -> String
//   An integer too large for 64 bits keeps its value as a double.
//   `text` always holds the scalar exactly as written (after YAML's own
//   unescaping and folding), whatever kind it resolved to, so a reader that
//   wants "any scalar as text" can take it. An empty value (nothing after a
//   colon, a document holding only `---`) is Null with empty text, so it can
//   be told apart from an explicit `~` or `null`.
//
// Mappings
//   Entries stay in document order, duplicates included (the reader never
//   drops or merges keys; a caller that needs unique keys checks them, and can
//   name the duplicate). Keys are nodes of any kind. `children` holds them as
//   key, value, key, value...; `entries()` iterates the pairs and `find()`
//   looks up the first entry whose key is the string given.
//
// Positions
//   Every node carries the 1-based line and column where it starts.
//
// Errors
//   `read_document` throws `yaml::Error` whose `what()` is a description of
//   the problem with its position, ready to follow a caller's own prefix
//   ("Invalid YAML: ", "Config Error: "). Errors: syntax errors of the
//   reader; a text with no document (empty, only comments) or with more than
//   one; an alias to an unknown anchor; nesting deeper than
//   `Limits::max_depth` collections; aliases whose expansion (the copies of
//   anchored nodes kept for later aliases, and the nodes that aliases copy
//   into the tree) would exceed `Limits::max_alias_nodes` nodes or
//   `Limits::max_alias_bytes` bytes of text (scalars and tags) in total, so
//   a "billion laughs" document, of many small nodes or of a few long
//   scalars, is refused after a bounded amount of work and memory.
//
// Implementation
//   The builder consumes libyaml's event stream with an explicit stack of
//   open collections, so its own C stack use does not grow with the input;
//   copying and destroying a node recurse at most `max_depth` levels, which
//   the depth bound keeps small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavex::yaml {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Sequence, Mapping, Tagged };

struct Mark {
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based
};

class Node;

struct EntryRef {
  const Node& key;
  const Node& value;
};

class Node {
 public:
  Kind kind = Kind::Null;
  bool boolean = false;   // Bool: the value
  bool integral = false;  // Number: written as an integer that fits 64 bits
  Mark mark;
  std::int64_t integer = 0;  // Number, when `integral`
  double number = 0.0;       // Number: the value (also set when `integral`)
  std::string text;          // scalars: the text as written; Tagged: the tag
  // Sequence: the items. Mapping: key, value, key, value... Tagged: the
  // one wrapped node.
  std::vector<Node> children;

  bool is(Kind k) const noexcept { return kind == k; }
  // The node itself, or the value inside any number of Tagged wrappers.
  const Node& untagged() const noexcept {
    const Node* n = this;
    while (n->kind == Kind::Tagged && !n->children.empty()) n = &n->children.front();
    return *n;
  }
  // String content of a String node (empty view for other kinds).
  std::string_view str() const noexcept { return kind == Kind::String ? std::string_view(text) : std::string_view(); }

  // Mapping: the number of entries; Sequence: the number of items.
  std::size_t size() const noexcept { return kind == Kind::Mapping ? children.size() / 2 : children.size(); }

  class EntryIterator {
   public:
    explicit EntryIterator(const Node* at) noexcept : at_(at) {}
    EntryRef operator*() const noexcept { return {at_[0], at_[1]}; }
    EntryIterator& operator++() noexcept {
      at_ += 2;
      return *this;
    }
    bool operator==(const EntryIterator&) const = default;

   private:
    const Node* at_;
  };
  struct Entries {
    const Node* first;
    const Node* last;
    EntryIterator begin() const noexcept { return EntryIterator(first); }
    EntryIterator end() const noexcept { return EntryIterator(last); }
  };
  // Mapping entries in document order (empty for other kinds).
  Entries entries() const noexcept {
    if (kind != Kind::Mapping) return {nullptr, nullptr};
    return {children.data(), children.data() + children.size()};
  }
  // Mapping: the value of the first entry whose key (looked at through Tagged
  // wrappers) is the String `key`; null when there is none or this is not a
  // mapping. The value is returned as stored (possibly Tagged).
  const Node* find(std::string_view key) const noexcept;
};

struct Limits {
  std::uint32_t max_depth = 512;           // nested collections, the root counting one
  std::size_t max_alias_nodes = 100'000;  // nodes copied for anchors and aliases
  std::size_t max_alias_bytes = 16 << 20;  // text bytes copied for anchors and aliases
};

class Error : public std::runtime_error {
 public:
  Error(const std::string& description, Mark mark) : std::runtime_error(description), mark_(mark) {}
  // Where the problem was found (0/0 when the reader gave no position).
  Mark mark() const noexcept { return mark_; }

 private:
  Mark mark_;
};

// Reads `text` (UTF-8), which must hold exactly one YAML document, and returns
// its root node. Throws Error as described above, std::bad_alloc when memory
// runs out.
Node read_document(std::string_view text, const Limits& limits = {});

// Resolves one plain scalar by the core rules above (exposed for tests and
// for callers that build nodes themselves).
Node resolve_plain(std::string_view text, Mark mark = {});

}  // namespace kavex::yaml
