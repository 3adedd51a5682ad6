/*
 * Checks read_config, which parses YAML text into a RootConfig whose context holds the global and
 * domain field maps, filling in defaults. Errors are reported with the dotted path, line and
 * column. error_of returns the ConfigError text, or "(valid)" when parsing succeeds.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config_schema.hpp"

namespace kavex {
namespace {

std::string error_of(const char* text) {
  try {
    read_config(text);
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "(valid)";
}

// A field with no value gets type "string" and is required. required defaults to true, and
// default_value defaults to absent. Scalars keep their text, so type 5 becomes "5" and default
// true becomes "true". Fields keep document order.
TEST(ConfigSchema, FieldsTakeTheirDefaults) {
  RootConfig root = read_config(
      "context:\n"
      "  global:\n"
      "    app_name: {type: str}\n"
      "    log_level: {type: str, required: false, default: info}\n"
      "  domain:\n"
      "    counter:\n"
      "    flag: {type: 5, default: true}\n");
  ASSERT_TRUE(root.context);
  const FieldMap& global = root.context->global;
  ASSERT_EQ(global.size(), 2u);
  EXPECT_EQ(global[0].first, "app_name");
  EXPECT_EQ(global[0].second.type, "str");
  EXPECT_TRUE(global[0].second.required);
  EXPECT_FALSE(global[0].second.default_value);
  EXPECT_FALSE(global[1].second.required);
  EXPECT_EQ(global[1].second.default_value, "info");
  const FieldMap& domain = root.context->domain;
  ASSERT_EQ(domain.size(), 2u);
  EXPECT_EQ(domain[0].second.type, "string");
  EXPECT_TRUE(domain[0].second.required);
  EXPECT_EQ(domain[1].second.type, "5");
  EXPECT_EQ(domain[1].second.default_value, "true");
}

// An empty document, a null context and an empty context all leave context absent. A null default
// leaves default_value absent.
TEST(ConfigSchema, NullAndEmptyValues) {
  EXPECT_FALSE(read_config("---\n").context);
  EXPECT_FALSE(read_config("context: ~\n").context);
  EXPECT_FALSE(read_config("context:\n").context);
  EXPECT_TRUE(read_config("context: {global: {}}\n").context->global.empty());
  EXPECT_FALSE(read_config("context: {domain: {x: {default: null}}}\n").context->domain[0].second.default_value);
}

// Columns are 1-based: in "    port: {required: yes}" the value "yes" starts at column 22. For the
// null FieldSpec only the start of the message is compared.
TEST(ConfigSchema, DescriptionsNameThePathAndPosition) {
  EXPECT_EQ(error_of("other: 1\n"), "unknown field `other`, expected `context` at line 1, column 1");
  EXPECT_EQ(error_of("context:\n  local: {}\n"),
            "context: unknown field `local`, expected `global` or `domain` at line 2, column 3");
  EXPECT_EQ(error_of("context:\n  global:\n    port: {required: yes}\n"),
            "context.global.port.required: invalid type: string \"yes\", expected a boolean at line 3, column 22");
  EXPECT_EQ(error_of("context: {}\ncontext: {}\n"), "duplicate field `context` at line 2, column 1");
  EXPECT_EQ(error_of("~\n"), "invalid type: null, expected struct RootConfig at line 1, column 1");
  EXPECT_EQ(error_of("context: {global: {port: ~}}\n").rfind("context.global.port: invalid type: null, expected "
                                                              "struct FieldSpec", 0),
            0u);
}

// Among many fields, the first name that repeats an earlier one is reported,
// however far apart the two are.
TEST(ConfigSchema, FirstRepeatedFieldAmongManyIsReported) {
  std::string text = "context:\n  domain:\n";
  for (int i = 0; i < 20000; ++i) text += "    f" + std::to_string(i) + ":\n";
  text += "    f7:\n    f3:\n";
  EXPECT_EQ(error_of(text.c_str()), "context.domain: duplicate field `f7` at line 20003, column 5");
  // Dropping the last 16 bytes removes the two 8-byte lines "    f7:" and "    f3:", leaving 20000
  // distinct fields that parse.
  EXPECT_EQ(read_config(text.substr(0, text.size() - 16)).context->domain.size(), 20000u);
}

}  // namespace
}  // namespace kavex
