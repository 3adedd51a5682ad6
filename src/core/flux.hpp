// The workflow step language: the step tree parsed from a YAML value tree, its
// textual renderings, and the linear walk that lists process names.
//
// A step list is a YAML sequence whose items are
//   - a string (a Process step running that name),
//   - a mapping with `process: <string>` (a Process step; tried first),
//   - a mapping with `flux: if` (`condition`, optional `then` / `else` lists),
//     `flux: while` (`condition`, `do` list) or `flux: run` (`steps` list).
// Tagged values are read as the value they wrap. The tree is immutable once
// built.
//
// Every Process step carries a `slot`, numbering process steps 0, 1, 2... in
// document order; every If and While step carries a slot numbering
// conditions the same way. A runner keeps per-slot data (the process name as
// a ready-made string, the compiled condition) in arrays of `process_slots`
// and `condition_slots` entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml_tree.hpp"

namespace kavex::flux {

enum class StepKind : std::uint8_t { Process, While, If, Run };

struct Step {
  StepKind kind = StepKind::Process;
  std::uint32_t slot = 0;  // Process: process slot; While, If: condition slot; Run: unused
  std::string text;        // Process: the name; While, If: the condition
  std::vector<Step> body;  // While: do_steps; If: then_steps; Run: steps
  std::vector<Step> alt;   // If: else_steps
};

struct Workflow {
  std::vector<Step> steps;
  std::uint32_t process_slots = 0;
  std::uint32_t condition_slots = 0;
};

// A step error; `what()` is the message shown after "Parse error: ".
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of the first entry of `mapping` whose key is the string `key`,
// seen through its tags; null when there is none or `mapping` is not a
// mapping.
const yaml::Node* lookup(const yaml::Node& mapping, std::string_view key) noexcept;

// The workflow of a document: its root's `steps` sequence, or no steps when
// the root is not a mapping or `steps` is missing or not a sequence.
Workflow parse_workflow(const yaml::Node& root);

// "Process { name: \"a\" }", "While { condition: \"c\", do_steps: [...] }"...
std::string render_step(const Step& step);
// "Null", "Bool(true)", "Number(5)", "String(\"x\")", "Sequence [...]",
// "Mapping {\"k\": ...}", "TaggedValue { tag: t, value: ... }".
std::string render_value(const yaml::Node& value);
// Appends `text` in double quotes, escaping quotes, backslashes and control
// characters.
void append_quoted(std::string& out, std::string_view text);

// Process names in document order, walking Run blocks in place and skipping
// While and If steps with everything inside them.
std::vector<const std::string*> linear_names(const std::vector<Step>& steps);

}  // namespace kavex::flux
