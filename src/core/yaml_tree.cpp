/*
 * Builds a Node tree from one YAML document using libyaml's event parser, and resolves plain
 * scalars by the YAML core schema. read_document runs a Builder, which pulls events through Parser
 * and Event and keeps a stack of open collections. Each finished node is appended to the
 * collection on top of the stack, or becomes the root when the stack is empty. Anchored nodes are
 * copied into a table so that later aliases can copy them again, and every copy is charged against
 * the node and byte limits in Limits, as nesting depth is. Failures throw Error with a line and
 * column where one is known.
 */
#include "core/yaml_tree.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

namespace kavex::yaml {

// Scans the entries in document order, so when keys repeat the first one wins. A key matches only
// when its untagged() form is a String node, so a plain key 12, which resolves as a Number, never
// matches "12".
const Node* Node::find(std::string_view key) const noexcept {
  for (EntryRef entry : entries()) {
    const Node& k = entry.key.untagged();
    if (k.kind == Kind::String && k.text == key) return &entry.value;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kCoreStrTag = "tag:yaml.org,2002:str";

// Letters count as digits only in base 16, in either case, so is_digit('8', 8) is false.
bool is_digit(char c, int base) noexcept {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

// False for the empty string, so a lone sign such as "-" is never taken for an integer.
bool all_digits(std::string_view s, int base) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c, base)) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? without the sign.
bool is_core_float(std::string_view s) noexcept {
  // Examples: "1." and ".5" pass, "." fails for having no digits, "1e" and "1e+" fail for want of
  // exponent digits, and "1e5x" fails on the trailing x.
  std::size_t i = 0;
  const std::size_t n = s.size();
  std::size_t int_digits = 0;
  while (i < n && is_digit(s[i], 10)) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i], 10)) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n) return false;
    while (i < n && is_digit(s[i], 10)) ++i;
    // the loop above stops at the first non-digit
    if (i != n) return false;
    return is_digit(s[n - 1], 10);
  }
  return i == n;
}

// Callers pass only text already matched as digits or by is_core_float, without its sign, so
// from_chars reports no other error; the caller applies the sign.
double parse_double(std::string_view s) noexcept {
  double value = 0.0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  std::from_chars_result r = std::from_chars(first, last, value);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow or underflow; strtod's
    // answer (inf or 0 with the sign) is the one wanted here.
    std::string copy(s);
    value = std::strtod(copy.c_str(), nullptr);
  }
  return value;
}

Node number_node(std::string_view text, Mark mark) {
  Node node;
  node.kind = Kind::Number;
  node.mark = mark;
  node.text = std::string(text);
  return node;
}

}  // namespace

// Tries the core-schema forms in order: null, bool, integer, infinity, NaN, float, and otherwise
// string. A null text gives a default Node that carries only its text and mark.
Node resolve_plain(std::string_view text, Mark mark) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    Node node;
    node.mark = mark;
    node.text = std::string(text);
    return node;
  }
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    Node node;
    node.kind = Kind::Bool;
    node.boolean = text[0] == 't' || text[0] == 'T';
    node.mark = mark;
    node.text = std::string(text);
    return node;
  }

  // The sign is stripped only for the decimal, infinity and float checks. "+12" is the integer 12,
  // while "-0x10" matches no form and stays a string.
  const bool negative = text[0] == '-';
  const std::string_view unsigned_text = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
  // Octal and hexadecimal integers carry no sign in the core schema.
  int base = 0;
  std::string_view digits;
  // Only a lowercase prefix is recognised: "0o17" is 15 and "0x1F" is 31, while "0X1F" stays a
  // string.
  if (text.size() > 2 && text[0] == '0' && text[1] == 'o' && all_digits(text.substr(2), 8)) {
    base = 8;
    digits = text.substr(2);
  } else if (text.size() > 2 && text[0] == '0' && text[1] == 'x' && all_digits(text.substr(2), 16)) {
    base = 16;
    digits = text.substr(2);
  } else if (all_digits(unsigned_text, 10)) {
    base = 10;
    digits = unsigned_text;
  }
  if (base != 0) {
    Node node = number_node(text, mark);
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // A negative value may reach 2^63 because int64 reaches -2^63. "-9223372036854775808" gives
    // the int64 minimum through the unsigned negation, while "9223372036854775808" exceeds the
    // limit and becomes a non-integral double, as does any magnitude from_chars reports out of
    // range.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (r.ec == std::errc() && magnitude <= limit) {
      node.integral = true;
      node.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
      node.number = static_cast<double>(node.integer);
    } else {
      // Beyond 64 bits: keep the magnitude as a double.
      double value = 0.0;
      if (base == 10) {
        value = parse_double(digits);
      } else {
        // Accumulates in a double, most significant digit first, and (c | 0x20) lowercases A-F.
        // For example, "0x10000000000000000" gives 2^64.
        for (char c : digits) value = value * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      node.number = negative ? -value : value;
    }
    return node;
  }

  // Infinity accepts a sign, so "-.inf" is negative infinity. NaN is matched on the whole text, so
  // "-.nan" fails every check and stays a string.
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    Node node = number_node(text, mark);
    node.number = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return node;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    Node node = number_node(text, mark);
    node.number = std::numeric_limits<double>::quiet_NaN();
    return node;
  }
  if (is_core_float(unsigned_text)) {
    Node node = number_node(text, mark);
    const double magnitude = parse_double(unsigned_text);
    node.number = negative ? -magnitude : magnitude;
    return node;
  }

  Node node;
  node.kind = Kind::String;
  node.mark = mark;
  node.text = std::string(text);
  return node;
}

namespace {

// libyaml counts lines and columns from zero, and the result counts from one. Values are clamped
// one below the 32-bit maximum first, so adding one cannot wrap to zero.
Mark to_mark(const yaml_mark_t& m) noexcept {
  auto clamp = [](std::size_t v) {
    return static_cast<std::uint32_t>(v >= std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max() - 1 : v);
  };
  return {clamp(m.line) + 1, clamp(m.column) + 1};
}

std::string at(Mark m) {
  return "line " + std::to_string(m.line) + ", column " + std::to_string(m.column);
}

// libyaml leaves an absent anchor or tag null, and it becomes an empty view, which callers read as
// none.
std::string_view as_view(const yaml_char_t* s) noexcept {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// A tag that asks for something beyond the default resolution: anything but
// none and the non-specific "!".
bool is_explicit_tag(std::string_view tag) noexcept { return !tag.empty() && tag != "!"; }

class Parser {
 public:
  // libyaml reads the input string in place, so `text` must outlive the parser; Builder::run keeps
  // both in one scope. Setting the encoding to UTF-8 stops libyaml from guessing it from the first
  // bytes.
  Parser(std::string_view text) {
    if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event; the caller releases it (see Event).
  void next(yaml_event_t& event) {
    if (yaml_parser_parse(&parser_, &event) == 0) throw_reader_error();
  }

 private:
  // Memory errors become std::bad_alloc, and reader errors carry an empty mark. Every other error
  // gets its line and column, plus the enclosing construct when libyaml names one.
  [[noreturn]] void throw_reader_error() {
    if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::string description = parser_.problem != nullptr ? parser_.problem : "unreadable input";
    Mark mark = to_mark(parser_.problem_mark);
    if (parser_.error == YAML_READER_ERROR) {
      // Reader errors point at a byte offset rather than a line.
      description += " at byte offset " + std::to_string(parser_.problem_offset);
      throw Error(description, {});
    }
    description += " at " + at(mark);
    if (parser_.context != nullptr) {
      description += " (";
      description += parser_.context;
      description += " that started at " + at(to_mark(parser_.context_mark)) + ")";
    }
    throw Error(description, mark);
  }

  yaml_parser_t parser_{};
};

// Frees the event in the destructor, so its strings are released even when handling the event
// throws.
class Event {
 public:
  explicit Event(Parser& parser) { parser.next(event_); }
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  const yaml_event_t* operator->() const noexcept { return &event_; }

 private:
  yaml_event_t event_{};
};

// A finished node with what the builder needs to know about it.
// What copying a subtree costs: its nodes and the bytes of their texts.
struct Cost {
  std::size_t nodes = 0;
  std::size_t bytes = 0;

  void add(const Cost& other) noexcept {
    nodes += other.nodes;
    bytes += other.bytes;
  }
};

// The cost starts at {1, 0}, which counts the node itself. For example, the sequence [1, 22] costs
// 3 nodes and 3 bytes and has height 1.
struct Built {
  Node node;
  Cost cost{1, 0};           // the subtree's nodes and text bytes
  std::uint32_t height = 0;  // nested collections in the subtree
};

// Keeps a copy of an anchored node together with its cost and height, so that an alias can be
// checked against the limits before it is copied.
struct Anchor {
  std::unique_ptr<const Node> node;
  Cost cost;
  std::uint32_t height = 0;
};

class Builder {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  // Accepts exactly one document: a second document start throws, and a stream with none throws at
  // its end, which is also where the root is returned.
  Node run(std::string_view text) {
    Parser parser(text);
    bool have_document = false;
    for (;;) {
      Event event(parser);
      switch (event->type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          if (!have_document) throw Error("the text holds no YAML document", to_mark(event->start_mark));
          return std::move(root_);
        case YAML_DOCUMENT_START_EVENT:
          if (have_document) {
            throw Error("expected a single document, found another one at " + at(to_mark(event->start_mark)),
                        to_mark(event->start_mark));
          }
          have_document = true;
          break;
        case YAML_SCALAR_EVENT:
          scalar(*event.operator->());
          break;
        case YAML_SEQUENCE_START_EVENT:
          open(Kind::Sequence, as_view(event->data.sequence_start.anchor), as_view(event->data.sequence_start.tag),
               to_mark(event->start_mark));
          break;
        case YAML_MAPPING_START_EVENT:
          open(Kind::Mapping, as_view(event->data.mapping_start.anchor), as_view(event->data.mapping_start.tag),
               to_mark(event->start_mark));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close();
          break;
        case YAML_ALIAS_EVENT:
          alias(as_view(event->data.alias.anchor), to_mark(event->start_mark));
          break;
      }
    }
  }

 private:
  struct Open {
    Built built;
    std::string anchor;
    std::string tag;
  };

  void scalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    const Mark mark = to_mark(event.start_mark);
    const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    const std::string_view tag = as_view(s.tag);
    Built built;
    // Plain scalars resolve by their text unless tagged as strings; quoted
    // and block scalars are strings.
    if (s.style == YAML_PLAIN_SCALAR_STYLE && tag != kCoreStrTag) {
      built.node = resolve_plain(value, mark);
    } else {
      built.node.kind = Kind::String;
      built.node.mark = mark;
      built.node.text = std::string(value);
    }
    built.cost.bytes = built.node.text.size();
    // Any explicit tag, including !!str (which libyaml expands to the full core tag), wraps the
    // node. For example, "!!str 12" gives a Tagged node around the String "12".
    if (is_explicit_tag(tag)) wrap(built, tag);
    finish(std::move(built), as_view(s.anchor));
  }

  // The check runs before the push, so at most max_depth collections are open at once; with
  // max_depth 2, a third nested opening throws.
  void open(Kind kind, std::string_view anchor, std::string_view tag, Mark mark) {
    if (stack_.size() >= limits_.max_depth) {
      throw Error("nesting deeper than " + std::to_string(limits_.max_depth) + " levels at " + at(mark), mark);
    }
    Open frame;
    frame.built.node.kind = kind;
    frame.built.node.mark = mark;
    frame.anchor = anchor;
    if (is_explicit_tag(tag)) frame.tag = tag;
    stack_.push_back(std::move(frame));
  }

  // The anchor is recorded only on closing. An alias inside the collection to its own anchor
  // therefore finds no entry, or an earlier node of that name, so no copy can contain itself.
  void close() {
    Open frame = std::move(stack_.back());
    stack_.pop_back();
    frame.built.height += 1;
    if (!frame.tag.empty()) wrap(frame.built, frame.tag);
    finish(std::move(frame.built), frame.anchor);
  }

  static void wrap(Built& built, std::string_view tag) {
    Node tagged;
    tagged.kind = Kind::Tagged;
    tagged.mark = built.node.mark;
    tagged.text = std::string(tag);
    tagged.children.push_back(std::move(built.node));
    built.node = std::move(tagged);
    built.cost.add({1, tag.size()});
  }

  // The check adds the anchor's height to the collections open now. For example, max_depth 3 with
  // two open collections and an anchor of height 2 gives 4 and throws.
  void alias(std::string_view name, Mark mark) {
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) {
      throw Error("alias '" + std::string(name) + "' refers to an unknown anchor at " + at(mark), mark);
    }
    const Anchor& anchor = it->second;
    if (stack_.size() + anchor.height > limits_.max_depth) {
      throw Error("nesting deeper than " + std::to_string(limits_.max_depth) + " levels through alias '" +
                      std::string(name) + "' at " + at(mark),
                  mark);
    }
    charge(anchor.cost, mark);
    Built built;
    built.node = *anchor.node;
    built.cost = anchor.cost;
    built.height = anchor.height;
    append(std::move(built));
  }

  // Compares against what remains of each budget instead of adding first, so nothing overflows.
  // For example, with max_alias_nodes 10, defining an anchored [1, 2] charges 3 nodes, two aliases
  // bring copied_ to 9, and a third throws because 3 > 1.
  void charge(const Cost& cost, Mark mark) {
    if (cost.nodes > limits_.max_alias_nodes - copied_.nodes) {
      throw Error("aliases expand to more than " + std::to_string(limits_.max_alias_nodes) + " nodes at " + at(mark),
                  mark);
    }
    if (cost.bytes > limits_.max_alias_bytes - copied_.bytes) {
      throw Error("aliases expand to more than " + std::to_string(limits_.max_alias_bytes) + " bytes of text at " +
                      at(mark),
                  mark);
    }
    copied_.add(cost);
  }

  // Defining an anchor is charged because it copies the subtree. That cost already includes any
  // aliases inside the subtree, so nested aliases are charged at their expanded size. A later
  // anchor with the same name replaces the earlier one.
  void finish(Built built, std::string_view anchor_name) {
    if (!anchor_name.empty()) {
      charge(built.cost, built.node.mark);
      Anchor& anchor = anchors_[std::string(anchor_name)];
      anchor.node = std::make_unique<const Node>(built.node);
      anchor.cost = built.cost;
      anchor.height = built.height;
    }
    append(std::move(built));
  }

  // The node finished while no collection is open becomes the root. Otherwise the node's cost and
  // height pass up to its parent.
  void append(Built built) {
    if (stack_.empty()) {
      root_ = std::move(built.node);
      return;
    }
    Built& parent = stack_.back().built;
    parent.cost.add(built.cost);
    if (built.height > parent.height) parent.height = built.height;
    parent.node.children.push_back(std::move(built.node));
  }

  const Limits& limits_;
  std::vector<Open> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  Cost copied_;  // charged so far, within the limits
  Node root_;
};

}  // namespace

// A fresh Builder for each call, so anchors and charged costs never carry over between texts.
Node read_document(std::string_view text, const Limits& limits) {
  return Builder(limits).run(text);
}

}  // namespace kavex::yaml
