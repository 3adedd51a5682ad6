#include "tracked.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "engine.hpp"
#include "py/convert.hpp"
#include "py/text.hpp"
#include "py/type_builder.hpp"

namespace kavex {

namespace {

using namespace py;

// Neither wrapper ever replaces what it holds, so both are shared by every
// call and need no borrow flag. Neither has tp_clear: every reference cycle
// through one also passes through its list or its transaction, whose own
// tp_clear breaks it, so a wrapper is never seen half cleared.

struct Frozen {
  Ref data;  // a list

  void release_references() { data.reset(); }
};

struct Tracked {
  Ref data;  // a list
  Ref tx;    // a Transaction
  std::string path;

  void release_references() { reset_all(data, tx); }
};

// data[index] for positions 0 to len - 1; any other position raises the
// list's own IndexError.
Ref list_item(PyObject* list, PyObject* index) {
  const std::int64_t i = arg_int<std::int64_t>(index, "index");
  PyObject* item = PyList_GetItem(list, static_cast<Py_ssize_t>(i));  // borrowed
  if (item == nullptr) throw ErrorAlreadySet{};
  return Ref::borrow(item);
}

// ---------------------------------------------------------------------------
// FrozenList

PyObject* frozen_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<1> sig{"FrozenList", {"data"}, 1};
    auto a = parse(sig, args, kwargs);
    return create<Frozen>(reinterpret_cast<PyObject*>(type), Frozen{Ref::borrow(arg_list(a[0], "data"))});
  });
}

PyObject* frozen_subscript(PyObject* self, PyObject* index) {
  return guard([&] { return list_item(payload<Frozen>(self).data.get(), index); });
}

Py_ssize_t frozen_length(PyObject* self) { return PyList_Size(payload<Frozen>(self).data.get()); }

Ref frozen_repr(PyObject*, Frozen& f) { return Ref::check(PyUnicode_FromFormat("FrozenList(%S)", f.data.get())); }

int frozen_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(payload<Frozen>(self).data.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

// ---------------------------------------------------------------------------
// TrackedList

void log_change(const Tracked& t, const char* op, PyObject* value, PyObject* old,
                std::optional<std::string_view> key) {
  transaction_log(t.tx.get(),
                  {.path = t.path, .op = op, .new_value = value, .old_value = old, .object = t.data.get(), .key = key},
                  TxUse::Shared);
}

PyObject* tracked_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<3> sig{"TrackedList", {"data", "tx", "path"}, 3};
    auto a = parse(sig, args, kwargs);
    Ref data = Ref::borrow(arg_list(a[0], "data"));
    if (!is_transaction(a[1])) raise_arg_type("tx", "Transaction", a[1]);
    arg_str_object(a[2], "path");
    KeyText path(a[2]);
    return create<Tracked>(reinterpret_cast<PyObject*>(type),
                  Tracked{std::move(data), Ref::borrow(a[1]), std::string(path.view())});
  });
}

Ref tracked_append(PyObject*, Tracked& t, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"append", {"value"}, 1};
  PyObject* value = parse(sig, args, nargs, kwnames)[0];
  log_change(t, "APPEND", value, nullptr, std::nullopt);
  check(PyList_Append(t.data.get(), value));
  return none();
}

PyObject* tracked_subscript(PyObject* self, PyObject* index) {
  return guard([&] { return list_item(payload<Tracked>(self).data.get(), index); });
}

// t[index] = value: reported first (with the element it replaces, when the
// position exists), then stored; a position outside the list raises the
// list's IndexError after the report.
int tracked_ass_subscript(PyObject* self, PyObject* index, PyObject* value) {
  return guard_status([&] {
    if (value == nullptr) raise_cannot_delete_item();
    const Tracked& t = payload<Tracked>(self);
    const std::int64_t i = arg_int<std::int64_t>(index, "index");
    PyObject* list = t.data.get();
    // Owned across the report, whatever the report may do to the list.
    Ref old;
    if (i >= 0 && i < PyList_Size(list)) old = Ref::borrow(PyList_GetItem(list, static_cast<Py_ssize_t>(i)));
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    log_change(t, "SET_ITEM", value, old.get(), std::string_view(digits, static_cast<std::size_t>(end - digits)));
    // Let go while the list still holds it, so that the store, not a
    // destructor of ours, releases its last reference: a finaliser that ends
    // a daemon thread at exit must not meet a noexcept frame.
    old.reset();
    Py_INCREF(value);
    check(PyList_SetItem(list, static_cast<Py_ssize_t>(i), value));  // steals, also on failure
  });
}

int tracked_traverse(PyObject* self, visitproc visit, void* arg) {
  const Tracked& t = payload<Tracked>(self);
  Py_VISIT(t.data.get());
  Py_VISIT(t.tx.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

PyMethodDef tracked_methods[] = {
    method<Tracked, tracked_append>("append", "append($self, value)\n--\n\n"),
    {},
};

}  // namespace

PyObject* frozen_list_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.FrozenList",
      .doc = "FrozenList(data)\n--\n\nImmutable List Wrapper",
      .basicsize = static_cast<int>(sizeof(Instance<Frozen>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&frozen_new)},
                {Py_mp_subscript, reinterpret_cast<void*>(&frozen_subscript)},
                {Py_mp_length, reinterpret_cast<void*>(&frozen_length)},
                {Py_tp_repr, reinterpret_cast<void*>(&unary<Frozen, frozen_repr>)},
                {Py_tp_str, reinterpret_cast<void*>(&unary<Frozen, frozen_repr>)},
                {Py_tp_traverse, reinterpret_cast<void*>(&frozen_traverse)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Frozen>)}},
  });
}

PyObject* tracked_list_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.TrackedList",
      .doc = "TrackedList(data, tx, path)\n--\n\nTransaction-Tracked List",
      .basicsize = static_cast<int>(sizeof(Instance<Tracked>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .methods = tracked_methods,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&tracked_new)},
                {Py_mp_subscript, reinterpret_cast<void*>(&tracked_subscript)},
                {Py_mp_ass_subscript, reinterpret_cast<void*>(&tracked_ass_subscript)},
                {Py_tp_traverse, reinterpret_cast<void*>(&tracked_traverse)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Tracked>)}},
  });
}

Ref make_frozen_list(Ref list) { return create<Frozen>(frozen_list_type(), Frozen{std::move(list)}); }

Ref make_tracked_list(Ref list, Ref tx, std::string_view path) {
  return create<Tracked>(tracked_list_type(), Tracked{std::move(list), std::move(tx), std::string(path)});
}

}  // namespace kavex
