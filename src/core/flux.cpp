/*
 * Builds a Workflow from a YAML node tree and renders steps and YAML values as text for messages.
 * Parser walks each sequence recursively. It turns strings and process mappings into process
 * steps, and flux mappings into if, run or while steps. It numbers process steps and conditions
 * from the Workflow's two counters, in the order it meets them. Tags are stripped wherever a value
 * is looked up. The append functions write a debug form recursively into one string, and
 * linear_names lists the process names reached without passing through a condition.
 */
#include "core/flux.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kavex::flux {

namespace {

using yaml::Kind;
using yaml::Node;

// Slots are taken in pre-order: for steps [a, {flux: if, condition: c, then: [b]}, d], a gets
// process slot 0, c gets condition slot 0, b gets process slot 1 and d gets process slot 2.
class Parser {
 public:
  explicit Parser(Workflow& out) : out_(out) {}

  std::vector<Step> parse_list(const Node& sequence) {
    std::vector<Step> steps;
    steps.reserve(sequence.children.size());
    // Each item is unwrapped from any tag before it is classified.
    for (const Node& item : sequence.children) steps.push_back(parse_item(item.untagged()));
    return steps;
  }

 private:
  Step parse_item(const Node& item) {
    // A bare string is shorthand for a process step with that name.
    if (item.is(Kind::String)) return process(item.text);
    if (!item.is(Kind::Mapping)) {
      throw ParseError("Invalid step type: expected string or mapping, got " + render_value(item));
    }
    // A process key takes precedence over flux, and keys other than those looked up are ignored.
    if (const Node* name = lookup(item, "process")) {
      if (!name->is(Kind::String)) throw ParseError("'process' value must be a string");
      return process(name->text);
    }
    const Node* flux = lookup(item, "flux");
    if (flux == nullptr) throw ParseError("Unknown step format: " + render_value(item));
    if (!flux->is(Kind::String)) throw ParseError("'flux' value must be a string");
    const std::string& word = flux->text;
    if (word == "if") {
      Step step = conditional(StepKind::If, item, "'flux: if' requires 'condition' field");
      step.body = optional_list(item, "then");
      step.alt = optional_list(item, "else");
      return step;
    }
    if (word == "run") {
      Step step;
      step.kind = StepKind::Run;
      step.body = required_list(item, "steps", "'flux: run' requires 'steps' block");
      return step;
    }
    if (word == "while") {
      Step step = conditional(StepKind::While, item, "'flux: while' requires 'condition' field");
      step.body = required_list(item, "do", "'flux: while' requires 'do' block");
      return step;
    }
    // Any flux word other than these three is refused, as is a flux value that is not a string.
    throw ParseError("Unknown flux type: '" + word + "'");
  }

  Step process(const std::string& name) {
    Step step;
    // The counter lives in the Workflow, so numbering continues across nested lists.
    step.slot = out_.process_slots++;
    step.text = name;
    return step;
  }

  Step conditional(StepKind kind, const Node& item, const char* missing) {
    const Node* condition = lookup(item, "condition");
    // A missing condition and a non-string one get the same message.
    if (condition == nullptr || !condition->is(Kind::String)) throw ParseError(missing);
    Step step;
    step.kind = kind;
    step.slot = out_.condition_slots++;
    step.text = condition->text;
    return step;
  }

  std::vector<Step> optional_list(const Node& item, std::string_view key) {
    const Node* list = lookup(item, key);
    // Unlike required_list, an absent or non-sequence list is taken as no steps rather than
    // refused.
    if (list == nullptr || !list->is(Kind::Sequence)) return {};
    return parse_list(*list);
  }

  std::vector<Step> required_list(const Node& item, std::string_view key, const char* missing) {
    const Node* list = lookup(item, key);
    if (list == nullptr || !list->is(Kind::Sequence)) throw ParseError(missing);
    return parse_list(*list);
  }

  Workflow& out_;
};

void append_number(std::string& out, const Node& n) {
  // Integral numbers are printed from the integer field instead of the double.
  if (n.integral) {
    out += std::to_string(n.integer);
    return;
  }
  // NaN and infinities get fixed spellings ahead of to_chars, which writes the shortest text that
  // reads back as the same double.
  if (std::isnan(n.number)) {
    out += "NaN";
    return;
  }
  if (std::isinf(n.number)) {
    out += n.number < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[32];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, n.number);
  out.append(buffer, r.ptr);
}

void append_value(std::string& out, const Node& n);

void append_key(std::string& out, const Node& key) {
  // Keys print more briefly than values: strings are only quoted, booleans and numbers are bare,
  // and other kinds use the full value form.
  switch (key.kind) {
    case Kind::String:
      append_quoted(out, key.text);
      break;
    case Kind::Bool:
      out += key.boolean ? "true" : "false";
      break;
    case Kind::Number:
      append_number(out, key);
      break;
    default:
      append_value(out, key);
  }
}

void append_value(std::string& out, const Node& n) {
  switch (n.kind) {
    case Kind::Null:
      out += "Null";
      return;
    case Kind::Bool:
      out += n.boolean ? "Bool(true)" : "Bool(false)";
      return;
    case Kind::Number:
      out += "Number(";
      append_number(out, n);
      out += ')';
      return;
    case Kind::String:
      out += "String(";
      append_quoted(out, n.text);
      out += ')';
      return;
    case Kind::Sequence: {
      out += "Sequence [";
      bool first = true;
      for (const Node& item : n.children) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case Kind::Mapping: {
      out += "Mapping {";
      bool first = true;
      for (yaml::EntryRef entry : n.entries()) {
        if (!first) out += ", ";
        first = false;
        append_key(out, entry.key);
        out += ": ";
        append_value(out, entry.value);
      }
      out += '}';
      return;
    }
    case Kind::Tagged:
      out += "TaggedValue { tag: ";
      out += n.text;
      out += ", value: ";
      // A tag with no child value prints its value as Null.
      if (n.children.empty()) {
        out += "Null";
      } else {
        append_value(out, n.children.front());
      }
      out += " }";
      return;
  }
}

void append_steps(std::string& out, const std::vector<Step>& steps);

void append_step(std::string& out, const Step& step) {
  switch (step.kind) {
    case StepKind::Process:
      out += "Process { name: ";
      append_quoted(out, step.text);
      out += " }";
      return;
    case StepKind::While:
      out += "While { condition: ";
      append_quoted(out, step.text);
      out += ", do_steps: ";
      append_steps(out, step.body);
      out += " }";
      return;
    case StepKind::If:
      out += "If { condition: ";
      append_quoted(out, step.text);
      out += ", then_steps: ";
      append_steps(out, step.body);
      out += ", else_steps: ";
      append_steps(out, step.alt);
      out += " }";
      return;
    case StepKind::Run:
      out += "Run { steps: ";
      append_steps(out, step.body);
      out += " }";
      return;
  }
}

void append_steps(std::string& out, const std::vector<Step>& steps) {
  out += '[';
  bool first = true;
  for (const Step& step : steps) {
    if (!first) out += ", ";
    first = false;
    append_step(out, step);
  }
  out += ']';
}

// Only Process steps and Run bodies are visited; the bodies of If and While are skipped.
void collect_linear(const std::vector<Step>& steps, std::vector<const std::string*>& names) {
  for (const Step& step : steps) {
    if (step.kind == StepKind::Process) {
      names.push_back(&step.text);
    } else if (step.kind == StepKind::Run) {
      collect_linear(step.body, names);
    }
  }
}

}  // namespace

const Node* lookup(const Node& mapping, std::string_view key) noexcept {
  const Node* value = mapping.find(key);
  // A key whose value is tagged yields the value inside the tag.
  return value == nullptr ? nullptr : &value->untagged();
}

Workflow parse_workflow(const yaml::Node& root) {
  Workflow workflow;
  const Node* steps = lookup(root.untagged(), "steps");
  // A root without a steps sequence gives a workflow with no steps rather than an error.
  if (steps == nullptr || !steps->is(Kind::Sequence)) return workflow;
  workflow.steps = Parser(workflow).parse_list(*steps);
  return workflow;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string render_step(const Step& step) {
  std::string out;
  append_step(out, step);
  return out;
}

std::string render_value(const yaml::Node& value) {
  std::string out;
  append_value(out, value);
  return out;
}

// The pointers refer to text inside steps and stay valid only while those steps are neither
// destroyed nor changed.
std::vector<const std::string*> linear_names(const std::vector<Step>& steps) {
  std::vector<const std::string*> names;
  collect_linear(steps, names);
  return names;
}

}  // namespace kavex::flux
