// The context-schema document: strict records read from a YAML value tree.
//
//   RootConfig     context: ContextConfig or null            (absent: none)
//   ContextConfig  global, domain: field name -> FieldSpec   (absent: empty)
//   FieldSpec      type: any scalar's text but null's        (absent: "string")
//                  required: a YAML boolean                  (absent: true)
//                  default: any scalar's text, or null       (absent: none)
//
// Rules: a record allows only its own keys, each once; a record written as
// an empty value takes all defaults, while an explicit null (`~`, `null`) is
// accepted only for `context` and `default` (and `type:` with nothing after
// the colon is a null type name, refused too). A field name given twice in
// one `global` or `domain` mapping is refused like a repeated record key, so
// no definition is dropped unseen.
//
// `read_config` reports the first violation in document order as a
// ConfigError whose description is "[dotted.path: ]problem[ at line L,
// column C]", the problem being one of
//   unknown field `k`, expected `context`
//   unknown field `k`, expected `global` or `domain`
//   unknown field `k`, expected one of `type`, `required`, `default`
//   duplicate field `k`
//   invalid type: <what was found>, expected <what was wanted>
// or a YAML reader error (syntax, no document, more than one document).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavex {

struct FieldSpec {
  std::string type = "string";
  bool required = true;
  std::optional<std::string> default_value;
};

using FieldMap = std::vector<std::pair<std::string, FieldSpec>>;  // document order

struct ContextConfig {
  FieldMap global;
  FieldMap domain;
};

struct RootConfig {
  std::optional<ContextConfig> context;
};

class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(const std::string& description) : std::runtime_error(description), description_(description) {}
  // The whole description: what() ends at the first NUL character, which a
  // quoted key or value may hold.
  const std::string& description() const noexcept { return description_; }

 private:
  std::string description_;
};

// Reads and checks `text` (UTF-8, exactly one YAML document).
RootConfig read_config(std::string_view text);

}  // namespace kavex
