#include "core/config_schema.hpp"

#include <initializer_list>
#include <unordered_set>

#include "core/string_hash.hpp"
#include "core/yaml_tree.hpp"

namespace kavex {

namespace {

using yaml::Kind;
using yaml::Node;

// The place being read, for messages: the dotted path of keys from the root.
class Path {
 public:
  Path() = default;
  Path(const Path& parent, std::string_view key)
      : text_(parent.text_.empty() ? std::string(key) : parent.text_ + "." + std::string(key)) {}

  [[noreturn]] void fail(const std::string& problem, const Node& at) const {
    std::string description = text_.empty() ? problem : text_ + ": " + problem;
    if (at.mark.line != 0) {
      description += " at line " + std::to_string(at.mark.line) + ", column " + std::to_string(at.mark.column);
    }
    throw ConfigError(description);
  }

 private:
  std::string text_;
};

// An empty value (nothing after the colon, or a bare `---`): stands for
// defaults. An explicit `~` or `null` is a null that is not empty.
bool is_empty(const Node& n) { return n.is(Kind::Null) && n.text.empty(); }

bool is_scalar(const Node& n) {
  return n.is(Kind::Null) || n.is(Kind::Bool) || n.is(Kind::Number) || n.is(Kind::String);
}

// What a node is, for "invalid type" messages.
std::string found(const Node& n) {
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean `" + n.text + "`";
    case Kind::Number:
      return (n.integral ? "integer `" : "floating point `") + n.text + "`";
    case Kind::String:
      return "string \"" + n.text + "\"";
    case Kind::Sequence:
      return "sequence";
    case Kind::Mapping:
      return "map";
    case Kind::Tagged:
      break;
  }
  return "tagged value";
}

[[noreturn]] void invalid_type(const Path& path, const Node& n, const char* expected) {
  path.fail("invalid type: " + found(n) + ", expected " + expected, n);
}

// The text of a key or of a scalar value.
const std::string& scalar_text(const Path& path, const Node& n, const char* expected) {
  if (!is_scalar(n)) invalid_type(path, n, expected);
  return n.text;
}

// Walks the entries of a record, refusing keys outside `allowed` (described
// by `expected`) and repeated keys; `read(key, value, path)` reads each value.
template <class Read>
void read_record(const Path& path, const Node& record, std::initializer_list<std::string_view> allowed,
                 const char* expected, Read read) {
  std::vector<std::string_view> seen;
  for (yaml::EntryRef entry : record.entries()) {
    const Node& key_node = entry.key.untagged();
    const std::string& key = scalar_text(path, key_node, "a field name");
    bool known = false;
    for (std::string_view name : allowed) known = known || name == key;
    if (!known) path.fail("unknown field `" + key + "`, expected " + expected, key_node);
    for (std::string_view name : seen) {
      if (name == key) path.fail("duplicate field `" + key + "`", key_node);
    }
    seen.push_back(key);
    read(key, entry.value.untagged(), Path(path, key));
  }
}

// A record's node: a mapping, or an empty value for all defaults.
bool record_node(const Path& path, const Node& n, const char* expected) {
  if (is_empty(n)) return false;
  if (!n.is(Kind::Mapping)) invalid_type(path, n, expected);
  return true;
}

FieldSpec read_field(const Path& path, const Node& n) {
  FieldSpec spec;
  if (!record_node(path, n, "struct FieldSpec")) return spec;
  read_record(path, n, {"type", "required", "default"}, "one of `type`, `required`, `default`",
              [&](std::string_view key, const Node& value, const Path& at) {
                if (key == "type") {
                  // A null names no type: refused rather than read as empty text.
                  if (value.is(Kind::Null)) invalid_type(at, value, "a string");
                  spec.type = scalar_text(at, value, "a string");
                } else if (key == "required") {
                  if (!value.is(Kind::Bool)) invalid_type(at, value, "a boolean");
                  spec.required = value.boolean;
                } else if (!value.is(Kind::Null)) {
                  spec.default_value = scalar_text(at, value, "a string");
                }
              });
  return spec;
}

FieldMap read_fields(const Path& path, const Node& n) {
  FieldMap fields;
  if (is_empty(n)) return fields;
  if (!n.is(Kind::Mapping)) invalid_type(path, n, "a map of field definitions");
  fields.reserve(n.size());
  // The names seen so far, viewing the document's own key texts: a hashed
  // set, so that a document of many fields is not checked in quadratic time.
  std::unordered_set<std::string_view, SeededStringHash> seen;
  seen.reserve(n.size());
  for (yaml::EntryRef entry : n.entries()) {
    const Node& key_node = entry.key.untagged();
    const std::string& name = scalar_text(path, key_node, "a field name");
    if (!seen.insert(name).second) path.fail("duplicate field `" + name + "`", key_node);
    fields.emplace_back(name, read_field(Path(path, name), entry.value.untagged()));
  }
  return fields;
}

ContextConfig read_context(const Path& path, const Node& n) {
  ContextConfig context;
  if (!n.is(Kind::Mapping)) invalid_type(path, n, "struct ContextConfig");
  read_record(path, n, {"global", "domain"}, "`global` or `domain`",
              [&](std::string_view key, const Node& value, const Path& at) {
                (key == "global" ? context.global : context.domain) = read_fields(at, value);
              });
  return context;
}

}  // namespace

RootConfig read_config(std::string_view text) {
  Node document;
  try {
    document = yaml::read_document(text);
  } catch (const yaml::Error& e) {
    throw ConfigError(e.what());
  }
  RootConfig root;
  const Path path;
  const Node& n = document.untagged();
  if (!record_node(path, n, "struct RootConfig")) return root;
  read_record(path, n, {"context"}, "`context`", [&](std::string_view, const Node& value, const Path& at) {
    if (!value.is(Kind::Null)) root.context = read_context(at, value);
  });
  return root;
}

}  // namespace kavex
