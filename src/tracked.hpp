// TrackedList and FrozenList: the faces of a list read through a guard with
// a transaction. A TrackedList reports every change to the transaction
// before making it; a FrozenList offers no way to change the list. Both wrap
// the list they are given (the transaction's shadow copy) without copying
// it, and neither class is added to a module.
#pragma once

#include <string_view>

#include "py/ref.hpp"

namespace kavex {

// The class objects (borrowed), created on first use.
PyObject* frozen_list_type();
PyObject* tracked_list_type();

// `list` is a list (or subclass instance), `tx` a Transaction, `path` the
// byte form of the list's context path (see py::KeyText).
py::Ref make_frozen_list(py::Ref list);
py::Ref make_tracked_list(py::Ref list, py::Ref tx, std::string_view path);

}  // namespace kavex
