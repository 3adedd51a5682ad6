// One line of the shared-memory registry file: an allocation record, how it
// is read from a line and how it is written.
//
// Written form: a compact JSON object with the keys in the order name, pid,
// session, size, ts, then a line feed. Strings use standard JSON escaping
// (non-ASCII text stays UTF-8); `ts` is written in the shortest form that
// reads back to the same double, with ".0" after a whole value.
//
// Read form: a line (its line feed and one carriage return before it already
// removed) is a record when it holds, apart from surrounding JSON whitespace,
// either one object carrying all five keys with values of the right types
// (keys in any order, other keys ignored, no key given twice) or an array of
// exactly the five values in the order above. `pid` must be an integer that
// fits 32 unsigned bits, `size` one that fits 64; `ts` is any JSON number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavex {

struct AllocRecord {
  std::string name;  // the shared-memory object's name, as given to shm_open
  std::uint32_t pid = 0;
  std::string session;
  std::uint64_t size = 0;
  double ts = 0.0;

  friend bool operator==(const AllocRecord&, const AllocRecord&) = default;
};

// Fills `out` and returns true when `line` is a record; otherwise returns
// false and leaves `out` in an unspecified state. `line` must be valid UTF-8.
bool parse_record(std::string_view line, AllocRecord& out);

// Appends the written form of `record`, line feed included, to `out`.
// Returns false (appending nothing) when the record has no written form:
// a `ts` that is not finite or text that is not valid UTF-8.
bool append_record_line(const AllocRecord& record, std::string& out);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace kavex
