// Simple enumerations: members are class attributes; repr is
// "<Class>.<Member>"; int() gives the value; == and != compare with members
// and with ints; no ordering; members are unhashable; no constructor.
#pragma once

#include <optional>
#include <span>

#include "py/type_builder.hpp"

namespace kavex::py {

struct EnumMember {
  const char* name;  // static storage
  long value;
};

// Builds the enumeration class and its members. `qualified_name` and the
// member names must have static storage.
Ref build_enum(const char* qualified_name, const char* doc, std::span<const EnumMember> members);

// A new member object equal to `member`, for a type built by build_enum
// with `qualified_name` (attributes that hand out fresh member objects).
Ref new_enum_member(PyObject* type, const char* qualified_name, const EnumMember& member);

// The value of `o` when it is a member of `type`, else nothing.
std::optional<long> enum_value(PyObject* type, PyObject* o) noexcept;

}  // namespace kavex::py
