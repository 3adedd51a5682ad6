/*
 * Checks the flux workflow parser and its debug renderings: render_value prints a YAML node in a
 * fixed textual form, and render_step prints each kind of step. parse_workflow numbers process and
 * condition slots and lists the linear names. parse reads a document and parses it as a workflow
 * in one step.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/flux.hpp"

namespace kavex::flux {
namespace {

Workflow parse(const std::string& text) { return parse_workflow(yaml::read_document(text)); }

struct RenderCase {
  const char* yaml;
  const char* rendering;
};

// Makes gtest print the YAML source of a failing case rather than its raw bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.yaml; }

class RenderValue : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderValue, Table) {
  EXPECT_EQ(render_value(yaml::read_document(GetParam().yaml)), GetParam().rendering);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RenderValue,
    ::testing::Values(RenderCase{"~", "Null"}, RenderCase{"false", "Bool(false)"}, RenderCase{"-5", "Number(-5)"},
                      RenderCase{"0x10", "Number(16)"}, RenderCase{"2.50", "Number(2.5)"},
                      RenderCase{"-.inf", "Number(-inf)"}, RenderCase{".nan", "Number(NaN)"},
                      RenderCase{"\"a\\\"b\\\\c\\n\\t\\r\\x01\"", "String(\"a\\\"b\\\\c\\n\\t\\r\\u{1}\")"},
                      RenderCase{"[]", "Sequence []"}, RenderCase{"[1, [x]]", "Sequence [Number(1), Sequence [String(\"x\")]]"},
                      RenderCase{"{}", "Mapping {}"},
                      RenderCase{"{a: 1, 2: b, true: ~, 1.5: x, ~: y, [k]: z}",
                                 "Mapping {\"a\": Number(1), 2: String(\"b\"), true: Null, 1.5: String(\"x\"), "
                                 "Null: String(\"y\"), Sequence [String(\"k\")]: String(\"z\")}"},
                      RenderCase{"!t {x: !!str 1}",
                                 "TaggedValue { tag: !t, value: Mapping {\"x\": TaggedValue { tag: "
                                 "tag:yaml.org,2002:str, value: String(\"1\") }} }"}));

// A bare scalar step is a Process, and while, if and run give While, If and Run. An if with no
// else renders else_steps as empty.
TEST(RenderStep, EveryVariant) {
  Workflow w = parse(
      "steps:\n"
      "  - \"a\\\"\\\\\"\n"
      "  - {flux: while, condition: \"x < 3\", do: [b]}\n"
      "  - {flux: if, condition: c, then: [{flux: run, steps: []}]}\n"
      "  - {flux: run, steps: [d, e]}\n");
  ASSERT_EQ(w.steps.size(), 4u);
  EXPECT_EQ(render_step(w.steps[0]), "Process { name: \"a\\\"\\\\\" }");
  EXPECT_EQ(render_step(w.steps[1]), "While { condition: \"x < 3\", do_steps: [Process { name: \"b\" }] }");
  EXPECT_EQ(render_step(w.steps[2]), "If { condition: \"c\", then_steps: [Run { steps: [] }], else_steps: [] }");
  EXPECT_EQ(render_step(w.steps[3]), "Run { steps: [Process { name: \"d\" }, Process { name: \"e\" }] }");
}

// Processes and conditions draw from separate counters in document order, nested ones included:
// a=0, b=1, c=2 and d=3 for processes; the if's c1=0 and the while's c2=1 for conditions.
// linear_names keeps only the top-level processes a and d.
TEST(ParseWorkflow, SlotsNumberProcessesAndConditionsInDocumentOrder) {
  Workflow w = parse("steps: [a, {flux: if, condition: c1, then: [b], else: [{flux: while, condition: c2, do: [c]}]}, d]");
  EXPECT_EQ(w.process_slots, 4u);
  EXPECT_EQ(w.condition_slots, 2u);
  EXPECT_EQ(w.steps[0].slot, 0u);
  EXPECT_EQ(w.steps[1].slot, 0u);
  EXPECT_EQ(w.steps[1].body[0].slot, 1u);
  EXPECT_EQ(w.steps[1].alt[0].slot, 1u);
  EXPECT_EQ(w.steps[1].alt[0].body[0].slot, 2u);
  EXPECT_EQ(w.steps[2].slot, 3u);
  std::vector<std::string> names;
  for (const std::string* name : linear_names(w.steps)) names.push_back(*name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "d"}));
}

}  // namespace
}  // namespace kavex::flux
