/*
 * Checks the YAML layer against fixed inputs: resolve_plain is driven by a parameter table mapping
 * plain scalar texts to an expected kind, number and integral flag, while read_document is tested
 * on whole documents. The document tests cover quoting, tags, mapping order and duplicates,
 * positions carried in each node's mark, the single-document rule, and error messages with their
 * positions. The remaining cases pin the Limits bounds on nesting depth and on how many nodes and
 * bytes of text alias copies may add, both just inside and just past each bound.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "core/yaml_tree.hpp"

namespace kavex::yaml {
namespace {

// One row of the resolve_plain table, with number and integral read only for the kinds that use
// them.
struct PlainCase {
  const char* text;
  Kind kind;
  double number = 0;  // Number: the value; Bool: 1 or 0
  bool integral = false;
};

// Lets gtest name a failing parameter by its quoted input text instead of a byte dump.
void PrintTo(const PlainCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ResolvePlain : public ::testing::TestWithParam<PlainCase> {};

TEST_P(ResolvePlain, ResolvesByCoreRules) {
  const PlainCase& c = GetParam();
  Node node = resolve_plain(c.text);
  EXPECT_EQ(node.kind, c.kind) << c.text;
  EXPECT_EQ(node.text, c.text);
  if (c.kind == Kind::Number) {
    EXPECT_EQ(node.integral, c.integral) << c.text;
    // NaN never compares equal to itself, so a NaN expectation is matched with isnan on both
    // sides.
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(node.number)) << c.text;
    } else {
      EXPECT_EQ(node.number, c.number) << c.text;
    }
    // The integer field is checked only for integral rows, since it has no expected value
    // otherwise.
    if (c.integral) {
      EXPECT_EQ(static_cast<double>(node.integer), c.number) << c.text;
    }
  }
  if (c.kind == Kind::Bool) {
    EXPECT_EQ(node.boolean, c.number != 0) << c.text;
  }
}

const double kInf = INFINITY;
// The rows pin the boundaries: "nULL", "tRUE" and "yes" stay strings, a signed hex "-0x1" is a
// string, "99999999999999999999" overflows the 64-bit range and becomes a non-integral 1e20,
// "1e999" becomes infinity, and "-.nan" is a string.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolvePlain,
    ::testing::Values(PlainCase{"", Kind::Null}, PlainCase{"~", Kind::Null}, PlainCase{"null", Kind::Null},
                      PlainCase{"NULL", Kind::Null}, PlainCase{"nULL", Kind::String},
                      PlainCase{"true", Kind::Bool, 1}, PlainCase{"True", Kind::Bool, 1},
                      PlainCase{"FALSE", Kind::Bool, 0}, PlainCase{"yes", Kind::String},
                      PlainCase{"tRUE", Kind::String}, PlainCase{"0", Kind::Number, 0, true},
                      PlainCase{"-17", Kind::Number, -17, true}, PlainCase{"+5", Kind::Number, 5, true},
                      PlainCase{"0o17", Kind::Number, 15, true}, PlainCase{"0x1F", Kind::Number, 31, true},
                      PlainCase{"0o8", Kind::String}, PlainCase{"0x", Kind::String}, PlainCase{"-0x1", Kind::String},
                      PlainCase{"9223372036854775807", Kind::Number, 9223372036854775807.0, true},
                      PlainCase{"-9223372036854775808", Kind::Number, -9223372036854775808.0, true},
                      PlainCase{"99999999999999999999", Kind::Number, 1e20, false},
                      PlainCase{"1.5", Kind::Number, 1.5}, PlainCase{"-.5", Kind::Number, -0.5},
                      PlainCase{"1.", Kind::Number, 1.0}, PlainCase{"2e3", Kind::Number, 2000.0},
                      PlainCase{"1.5E-1", Kind::Number, 0.15}, PlainCase{"1e999", Kind::Number, kInf},
                      PlainCase{".inf", Kind::Number, kInf}, PlainCase{"-.Inf", Kind::Number, -kInf},
                      PlainCase{".NaN", Kind::Number, NAN}, PlainCase{"-.nan", Kind::String},
                      PlainCase{"1e", Kind::String}, PlainCase{".", Kind::String}, PlainCase{"1.2.3", Kind::String},
                      PlainCase{"12abc", Kind::String}, PlainCase{"fetch", Kind::String}));

Node read(const std::string& text) { return read_document(text); }

// Returns the thrown message, or the marker "<no error>" so that an expected failure that never
// happens shows up in the assertion output.
std::string error_of(const std::string& text, const Limits& limits = {}) {
  try {
    read_document(text, limits);
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ReadDocument, StylesAndTags) {
  // Quoted and block scalars stay strings even when they look like numbers or booleans, "!!str" is
  // stored expanded to its full tag, and a tag with no value yields an empty string.
  Node root = read("a: '5'\nb: \"true\"\nc: |\n  5\nd: !!str 5\ne: !env 7\nf: !!str\ng: !x [1]\nh: 5\n");
  ASSERT_TRUE(root.is(Kind::Mapping));
  EXPECT_EQ(root.find("a")->kind, Kind::String);
  EXPECT_EQ(root.find("b")->str(), "true");
  EXPECT_EQ(root.find("c")->str(), "5\n");
  const Node* d = root.find("d");
  ASSERT_EQ(d->kind, Kind::Tagged);
  EXPECT_EQ(d->text, "tag:yaml.org,2002:str");
  EXPECT_EQ(d->untagged().str(), "5");
  const Node* e = root.find("e");
  EXPECT_EQ(e->text, "!env");
  EXPECT_EQ(e->untagged().integer, 7);
  EXPECT_EQ(root.find("f")->untagged().kind, Kind::String);  // an empty string, not null
  EXPECT_EQ(root.find("g")->untagged().size(), 1u);
  EXPECT_EQ(root.find("h")->kind, Kind::Number);
  EXPECT_EQ(root.find("missing"), nullptr);
}

TEST(ReadDocument, MappingKeepsOrderDuplicatesKeyNodesAndPositions) {
  // Children alternate key and value, so children[4] is the third key and children[10] is the
  // sixth key, the flow sequence given after "?", whose untagged text is empty.
  Node root = read("z: 1\na: 2\nz: 3\n7: x\n!k b: 4\n? [1, 2]\n: seq\n");
  std::vector<std::string> keys;
  for (EntryRef entry : root.entries()) keys.push_back(entry.key.untagged().text);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "z", "7", "b", ""}));
  EXPECT_EQ(root.size(), 6u);
  EXPECT_EQ(root.find("z")->integer, 1);  // the first of the duplicates
  EXPECT_EQ(root.find("7"), nullptr);     // a number key is not the string "7"
  EXPECT_EQ(root.find("b")->integer, 4);  // a tagged key is seen through
  EXPECT_EQ(root.mark.line, 1u);
  EXPECT_EQ(root.mark.column, 1u);
  const Node& third_key = root.children[4];
  EXPECT_EQ(third_key.mark.line, 3u);
  EXPECT_EQ(third_key.mark.column, 1u);
  EXPECT_EQ(root.children[5].mark.column, 4u);
  EXPECT_EQ(root.children[10].kind, Kind::Sequence);
}

TEST(ReadDocument, EmptyValueAndExplicitNullDiffer) {
  // An empty value and the explicit null spellings all resolve to Null, but text keeps the
  // spelling, which is empty for a missing value.
  Node root = read("a:\nb: ~\nc: null\n");
  EXPECT_EQ(root.find("a")->kind, Kind::Null);
  EXPECT_EQ(root.find("a")->text, "");
  EXPECT_EQ(root.find("b")->text, "~");
  EXPECT_EQ(root.find("c")->text, "null");
  EXPECT_EQ(read("---\n").text, "");
  EXPECT_EQ(read("~").text, "~");
}

TEST(ReadDocument, ExactlyOneDocument) {
  // A lone "---" is one null document, while leading comments and a closing "..." are accepted
  // around it.
  EXPECT_EQ(read("---\n").kind, Kind::Null);
  EXPECT_EQ(read("# only a comment\n--- 5\n...\n").integer, 5);
  EXPECT_EQ(error_of(""), "the text holds no YAML document");
  EXPECT_EQ(error_of("# nothing\n\n"), "the text holds no YAML document");
  // A second document is refused, and the error points at its "---" marker.
  EXPECT_EQ(error_of("a: 1\n---\nb: 2\n"), "expected a single document, found another one at line 2, column 1");
}

TEST(ReadDocument, SyntaxErrorsCarryPositions) {
  // The message names the point of failure and also where the enclosing flow sequence opened.
  EXPECT_EQ(error_of("a: [1, 2\n"),
            "did not find expected ',' or ']' at line 2, column 1 "
            "(while parsing a flow sequence that started at line 1, column 4)");
  try {
    read("a: 1\n b: 2\n");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.mark().line, 2u);
  }
  // A raw control byte and a byte that is not valid UTF-8 are both rejected while reading.
  EXPECT_NE(error_of(std::string("a: \x01\n", 6)).find("control characters are not allowed"), std::string::npos);
  EXPECT_NE(error_of("a: \xff\n").find("invalid"), std::string::npos);
}

TEST(ReadDocument, AliasesCopyAnchoredNodes) {
  // The alias yields a full copy of the anchored mapping, and that copy keeps the anchor's mark.
  Node root = read("base: &b {x: 1, y: [a, b]}\ncopy: *b\nscalar: &s hi\nagain: *s\n");
  const Node* copy = root.find("copy");
  ASSERT_TRUE(copy->is(Kind::Mapping));
  EXPECT_EQ(copy->find("x")->integer, 1);
  EXPECT_EQ(copy->find("y")->size(), 2u);
  EXPECT_EQ(copy->mark.line, 1u);  // the copy keeps the anchored node's position
  EXPECT_EQ(root.find("again")->str(), "hi");
  // An alias to a name never anchored is an error positioned at the alias.
  EXPECT_EQ(error_of("a: *nope\n"), "alias 'nope' refers to an unknown anchor at line 1, column 4");
  // An alias inside its own anchored node refers to something unfinished.
  EXPECT_NE(error_of("a: &x [*x]\n").find("unknown anchor"), std::string::npos);
}

// Builds depth opening brackets followed by as many closing ones, so nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadDocument, DepthIsBounded) {
  Limits limits;
  EXPECT_EQ(read_document(nested(512), limits).kind, Kind::Sequence);
  // The 513th bracket sits at column 513, and the 100000-deep input fails at the same place, so
  // reading stops at the first excess level.
  EXPECT_EQ(error_of(nested(513)), "nesting deeper than 512 levels at line 1, column 513");
  EXPECT_EQ(error_of(nested(100'000)), "nesting deeper than 512 levels at line 1, column 513");
  // Block nesting counts the same way.
  std::string block;
  // Line i is indented i spaces, giving 600 mappings each nested in the one before.
  for (int i = 0; i < 600; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_NE(error_of(block).find("nesting deeper than 512 levels"), std::string::npos);
  // An alias may not carry a deep anchored node deeper than the bound.
  limits.max_depth = 4;
  // Counting the root mapping as level one and collections only, [*d] puts the copied lists at
  // levels three and four, while [[*d]] would push the inner one to five.
  EXPECT_EQ(read_document("a: &d [[1]]\nb: [*d]\n", limits).kind, Kind::Mapping);
  EXPECT_NE(error_of("a: &d [[1]]\nb: [[*d]]\n", limits).find("through alias 'd'"), std::string::npos);
}

TEST(ReadDocument, AliasExpansionIsBounded) {
  // Each level holds nine aliases of the previous one: 9^9 leaves in full.
  std::string bomb = "l0: &l0 [lol]\n";
  // Each level is a list of nine aliases to the level before, starting from a one-item list.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  EXPECT_NE(error_of(bomb).find("aliases expand to more than 100000 nodes"), std::string::npos);

  Limits limits;
  limits.max_alias_nodes = 5;
  // The anchored list (3 nodes) is kept once and copied once: 6 nodes.
  EXPECT_NE(error_of("a: &x [1, 2]\nb: *x\n", limits).find("more than 5"), std::string::npos);
  // Six is exactly the count from the previous case, so reaching the bound is accepted and only
  // exceeding it fails.
  limits.max_alias_nodes = 6;
  EXPECT_EQ(read_document("a: &x [1, 2]\nb: *x\n", limits).find("b")->size(), 2u);
}

TEST(ReadDocument, AliasedTextIsBounded) {
  // Few nodes, long texts: the copies' bytes count as well as their number.
  Limits limits;
  limits.max_alias_bytes = 20;
  // The anchored scalar (5 bytes) is kept once and copied three times: 20 bytes.
  EXPECT_EQ(read_document("a: &s hello\nb: [*s, *s, *s]\n", limits).find("b")->size(), 3u);
  // A fourth copy makes 5 plus 20 bytes against a bound of 20, and the error points at that fourth
  // alias, which starts at column 17.
  EXPECT_EQ(error_of("a: &s hello\nb: [*s, *s, *s, *s]\n", limits),
            "aliases expand to more than 20 bytes of text at line 2, column 17");
  // Tags are text too: `!tag` (4 bytes) and `ab` (2) cost 6 per copy.
  limits.max_alias_bytes = 17;
  EXPECT_NE(error_of("a: &t !tag ab\nb: [*t, *t]\n", limits).find("more than 17 bytes"), std::string::npos);
  // Kept once and copied twice at 6 bytes each, the tagged scalar costs 18 bytes, one more than
  // the previous bound of 17.
  limits.max_alias_bytes = 18;
  EXPECT_EQ(read_document("a: &t !tag ab\nb: [*t, *t]\n", limits).find("b")->size(), 2u);
  // One scalar of 1 MiB aliased 100 times: 101 MiB of copies, refused at the
  // default bound.
  std::string scalar_bomb = "a: &s " + std::string(1 << 20, 'x') + "\nb: [*s";
  for (int i = 1; i < 100; ++i) scalar_bomb += ", *s";
  scalar_bomb += "]\n";
  EXPECT_NE(error_of(scalar_bomb).find("aliases expand to more than 16777216 bytes of text"), std::string::npos);
}

}  // namespace
}  // namespace kavex::yaml
