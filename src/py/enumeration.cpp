/*
 * Builds enum-like Python types whose instances carry a Member payload: an integer value, a name
 * and an unqualified class name. build_enum creates a non-constructible, unhashable type with repr
 * "Class.NAME", int() conversion, and ==/!= against same-type members and integers. It then
 * creates one instance per EnumMember and sets it as a class attribute under the member's name.
 * enum_value reads the value back only from exact instances of the given type.
 */
#include "py/enumeration.hpp"

#include <cstring>
#include <string>

#include "py/convert.hpp"

namespace kavex::py {

namespace {

struct Member {
  long value;
  const char* name;
  const char* class_name;  // unqualified, points into the type's name
};

PyObject* member_repr(PyObject* self) {
  return guard([&] {
    const Member& m = payload<Member>(self);
    return to_py(std::string(m.class_name) + "." + m.name);
  });
}

PyObject* member_int(PyObject* self) { return PyLong_FromLong(payload<Member>(self).value); }

PyObject* member_richcompare(PyObject* self, PyObject* other, int op) {
  return guard([&]() -> Ref {
    // Ordering comparisons return NotImplemented, leaving Python to try the other operand.
    if (op != Py_EQ && op != Py_NE) return Ref::borrow(Py_NotImplemented);
    long mine = payload<Member>(self).value;
    bool equal;
    // Only the exact same type compares payloads. A member of another enum type lacks __index__
    // and falls to NotImplemented.
    if (Py_TYPE(other) == Py_TYPE(self)) {
      equal = payload<Member>(other).value == mine;
    } else if (PyLong_Check(other) || PyIndex_Check(other)) {
      // ints, bools and objects with __index__ compare by value.
      Ref index = Ref::check(PyNumber_Index(other));
      // Comparing as Python ints handles an index of any size without overflowing long. For
      // example, 2**70 against member 3 gives unequal, not an error.
      Ref value = Ref::check(PyLong_FromLong(mine));
      int eq = PyObject_RichCompareBool(value.get(), index.get(), Py_EQ);
      check(eq);
      equal = eq != 0;
    } else {
      return Ref::borrow(Py_NotImplemented);
    }
    return boolean(op == Py_EQ ? equal : !equal);
  });
}

}  // namespace

// Member holds only an integer and C string pointers, with no Python objects.
template <>
inline constexpr bool holds_no_python_references<Member> = true;

Ref build_enum(const char* qualified_name, const char* doc, std::span<const EnumMember> members) {
  Ref type = build_type({
      .name = qualified_name,
      .doc = doc,
      .basicsize = static_cast<int>(sizeof(Instance<Member>)),
      .slots = {{Py_tp_repr, reinterpret_cast<void*>(&member_repr)},
                {Py_tp_richcompare, reinterpret_cast<void*>(&member_richcompare)},
                {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
                {Py_nb_int, reinterpret_cast<void*>(&member_int)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Member>)}},
      .constructible = false,
  });
  for (const EnumMember& m : members) {
    // Member keeps the EnumMember's name pointer rather than a copy, so that string must outlive
    // the type.
    Ref member = new_enum_member(type.get(), qualified_name, m);
    check(PyObject_SetAttrString(type.get(), m.name, member.get()));
  }
  return type;
}

Ref new_enum_member(PyObject* type, const char* qualified_name, const EnumMember& member) {
  const char* dot = std::strrchr(qualified_name, '.');
  // The class name points into `qualified_name` after its last dot, for example "Mode" from
  // "kavex.Mode", so `qualified_name` must outlive every member too.
  return create<Member>(type, Member{member.value, member.name, dot ? dot + 1 : qualified_name});
}

std::optional<long> enum_value(PyObject* type, PyObject* o) noexcept {
  // The exact type check means subclass instances and unrelated objects give nullopt, and no
  // payload is read from them.
  if (Py_TYPE(o) != as_type(type)) return std::nullopt;
  return payload<Member>(o).value;
}

}  // namespace kavex::py
