/*
 * Checks the access rules of the context zones and permissions: which zone a key falls in by its
 * leading prefix, which declared paths cover a given path, how DeclaredPaths grants reads and
 * writes, and how PathText builds member and index paths. Each test builds its input directly and
 * compares results case by case, so the tables record the edge cases these rules keep.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/context_zones.hpp"
#include "core/permissions.hpp"

namespace kavex {
namespace {

// A zone comes only from a lowercase prefix with its underscore at the very start of the key:
// "sig" and "signal" stay Data, "Sig_x" stays Data because the match is case sensitive, and
// "data.sig_x" stays Data because the prefix is not at the start. In the last case the bytes after
// the prefix play no part in the choice.
TEST(ResolveZone, PrefixesAtTheStartOnly) {
  struct Case {
    const char* key;
    ContextZone zone;
  };
  const Case cases[] = {
      {"", ContextZone::Data},          {"sig", ContextZone::Data},           {"cmd", ContextZone::Data},
      {"sig_", ContextZone::Signal},    {"cmd_x", ContextZone::Signal},       {"signal", ContextZone::Data},
      {"command", ContextZone::Data},   {"meta", ContextZone::Data},          {"metadata", ContextZone::Data},
      {"meta_", ContextZone::Meta},     {"meta_log", ContextZone::Meta},      {"heavy", ContextZone::Data},
      {"heavyweight", ContextZone::Data}, {"heavy_", ContextZone::Heavy},     {"heavy_tensor", ContextZone::Heavy},
      {"Sig_x", ContextZone::Data},     {"META_x", ContextZone::Data},        {"Heavy_x", ContextZone::Data},
      {"data.sig_x", ContextZone::Data}, {"sig_\xed\xb2\x80", ContextZone::Signal},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_zone(c.key), c.zone) << '"' << c.key << '"';
}

// Only Signal and Meta count as control zones; Data and Heavy do not.
TEST(ResolveZone, NamesAndControlZones) {
  EXPECT_EQ(zone_name(ContextZone::Data), "Data");
  EXPECT_EQ(zone_name(ContextZone::Signal), "Signal");
  EXPECT_EQ(zone_name(ContextZone::Meta), "Meta");
  EXPECT_EQ(zone_name(ContextZone::Heavy), "Heavy");
  EXPECT_TRUE(is_control_zone(ContextZone::Signal));
  EXPECT_TRUE(is_control_zone(ContextZone::Meta));
  EXPECT_FALSE(is_control_zone(ContextZone::Data));
  EXPECT_FALSE(is_control_zone(ContextZone::Heavy));
}

// A declared path allows itself, its descendants after "." or "[", and its ancestors at a "."
// boundary: "user" allows "user[0]" but not "username", and "a.b.c" allows "a" but not "a.c". A
// declared index such as "users[0]" does not allow "users". The empty declaration allows "" and
// ".x" but not "x". The last three cases differ only in middle bytes, so every byte must be
// compared.
TEST(PathAllowedBy, EqualityAncestorsAndDescendants) {
  struct Case {
    const char* declared;
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"user", "user", true},           {"user", "user.name", true},      {"user", "user[0]", true},
      {"user", "username", false},      {"user", "use", false},           {"user.name", "user", true},
      {"user.name", "user.email", false}, {"user.name", "use", false},    {"a.b", "a", true},
      {"a.b", "a.c", false},            {"a.b.c", "a", true},             {"users[0]", "users", false},
      {"", "", true},                   {"", ".x", true},                 {"", "x", false},
      {"User", "user", false},          {"[0]", "[0].x", true},           {"a", "a]", false},
      // Same first and last byte, different middle.
      {"abcd", "abxd", false},          {"abc.x", "axc", false},          {"axc", "abc.x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_allowed_by(c.declared, c.path), c.allowed) << c.declared << " / " << c.path;
  }
}

// Inputs grant Read only, while outputs grant both. An ancestor of an output ("a" for "a.b") is
// readable and writable, but a sibling ("a.c") is not. Inputs keep the order they were added in,
// so input(1) is the second. An empty DeclaredPaths allows nothing, not even the empty path.
TEST(DeclaredPaths, OutputsAreReadableInputsAreNotWritable) {
  DeclaredPaths paths;
  paths.add_input("user");
  paths.add_input("sig_go");
  paths.add_output("a.b");
  EXPECT_TRUE(paths.allows("user.name", Access::Read));
  EXPECT_FALSE(paths.allows("user.name", Access::Write));
  EXPECT_TRUE(paths.allows("a", Access::Read));
  EXPECT_TRUE(paths.allows("a", Access::Write));
  EXPECT_FALSE(paths.allows("a.c", Access::Write));
  EXPECT_FALSE(paths.allows("other", Access::Read));
  ASSERT_EQ(paths.input_count(), 2u);
  EXPECT_EQ(paths.input(1), "sig_go");

  DeclaredPaths none;
  EXPECT_FALSE(none.allows("", Access::Read));
}

TEST(PathText, MembersAndIndices) {
  PathText path;
  path.assign_member("", "name");
  EXPECT_EQ(path.view(), "name");
  path.assign_member("user", "name");
  EXPECT_EQ(path.view(), "user.name");
  path.assign_index("", 0);
  EXPECT_EQ(path.view(), "[0]");
  // The smallest int64 has no positive counterpart, yet it must still come out as its full decimal
  // text.
  path.assign_index("user", -9223372036854775807LL - 1);
  EXPECT_EQ(path.view(), "user[-9223372036854775808]");
  // A 300-byte prefix outgrows the inline buffer. The short path that follows checks that the text
  // is still right after switching back.
  const std::string long_prefix(300, 'p');
  path.assign_member(long_prefix, "x");
  EXPECT_EQ(path.view(), long_prefix + ".x");
  path.assign_index(long_prefix, 7);
  EXPECT_EQ(path.view(), long_prefix + "[7]");
  path.assign_member("a", "b");  // back to the inline buffer
  EXPECT_EQ(path.view(), "a.b");
}

}  // namespace
}  // namespace kavex
