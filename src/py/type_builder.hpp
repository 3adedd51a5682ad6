// Heap types from a declarative description, and the storage of C++ values
// inside Python objects.
//
// Every class of the extension is a heap type built once per process by
// `build_type`. Its C++ state lives in `Instance<T>::value`, constructed in
// place by `create<T>` (so members that cannot move, such as locks, live
// there by value) and destroyed by `dealloc<T>`. Types that own Python
// references directly set Py_TPFLAGS_HAVE_GC and report exactly those
// references in tp_traverse.
#pragma once

#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "py/errors.hpp"

namespace kavex::py {

struct TypeSpec {
  // Fully qualified type name ("kavex_core.State"); must have static storage.
  const char* name;
  // "Name(signature)\n--\n\nText" so that inspect.signature works; may be null.
  const char* doc = nullptr;
  int basicsize = 0;
  unsigned flags = Py_TPFLAGS_DEFAULT;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  std::initializer_list<PyType_Slot> slots = {};
  // false: calling the class raises "No constructor defined for <Name>".
  bool constructible = true;
  // Set as __module__ after creation (for bare type names).
  const char* module = nullptr;
  // Nonzero: instances carry an attribute dictionary, a PyObject* at this
  // offset (see InstanceDict); `getset` must then include
  // instance_dict_getset().
  Py_ssize_t dict_offset = 0;
};

// Creates the type; throws ErrorAlreadySet on failure.
Ref build_type(const TypeSpec& spec);

// A type object created on first use and kept for the process's lifetime
// in `slot`; the result is a borrowed reference.
PyObject* lazy_type(PyObject*& slot, const TypeSpec& spec);

template <class T>
struct Instance {
  PyObject_HEAD
  T value;
};

template <class T>
T& payload(PyObject* self) noexcept {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

// An instance's attribute dictionary (`__dict__`): a reference that the
// interpreter's generic attribute code stores on first use, straight into
// the object's memory. It must be the first member of the class's C++ value,
// so that its offset is known without offsetof (see dict_offset<T>); the
// value's tp_traverse and tp_clear cover it.
using InstanceDict = Ref;
static_assert(sizeof(Ref) == sizeof(PyObject*), "the interpreter sees the dict slot as a PyObject*");

// The offset of T's leading InstanceDict inside Instance<T>.
template <class T>
Py_ssize_t dict_offset() noexcept {
  static_assert(alignof(T) >= alignof(PyObject*));
  // Instance<T> places T at the first suitably aligned offset after the
  // object header, and T's first member at T's own start.
  constexpr std::size_t header = sizeof(PyObject);
  return static_cast<Py_ssize_t>((header + alignof(T) - 1) / alignof(T) * alignof(T));
}

// The getset entry that exposes the attribute dictionary as `__dict__`.
constexpr PyGetSetDef instance_dict_getset() {
  return {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr};
}

inline PyTypeObject* as_type(PyObject* type) noexcept { return reinterpret_cast<PyTypeObject*>(type); }

// Allocates an instance of `type` (which must have basicsize
// sizeof(Instance<T>) or more) and constructs its T in place from `args`.
// The construction may not throw, so that nothing can fail half-way: build
// what may fail first and pass it in.
template <class T, class... Args>
Ref create(PyObject* type, Args&&... args) {
  static_assert(std::is_nothrow_constructible_v<T, Args&&...>);
  // Every class here keeps the default allocator.
  PyObject* self = PyType_GenericAlloc(as_type(type), 0);
  if (self == nullptr) throw ErrorAlreadySet{};
  new (&payload<T>(self)) T(std::forward<Args>(args)...);
  return Ref::steal(self);
}

// Releasing an object may release the next one from inside its destructor:
// a chain of objects each holding the next (proxies over proxies, messages
// carrying messages, states holding states) would be freed by one nested
// call per link and overflow the C stack, and the limited API offers no
// trashcan. Past kReleaseDepth nested releases on a thread, an object is
// untracked and queued instead; the outermost release on that thread frees
// the queued ones, each again with the nesting bounded.
inline constexpr int kReleaseDepth = 64;

// Frees `self` now with `finish` (its destructor and memory), or queues it
// when the thread's releases are nested too deeply.
void release_bounded(PyObject* self, void (*finish)(PyObject*));

// Destroys the value of Instance<T> and frees the object and its type
// reference. A destructor is a noexcept frame, which the forced unwind of a
// daemon thread ended at exit may not cross (errors.hpp): a value whose
// references may run arbitrary code when released (finalisers that give up
// the interpreter lock) defines `void release_references()`, which releases
// them with Ref::reset before the destructor runs.
template <class T>
void finish_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if constexpr (requires(T& value) { value.release_references(); }) payload<T>(self).release_references();
  payload<T>(self).~T();
  // The default deallocators of collected and plain heap types.
  if (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) {
    PyObject_GC_Del(self);
  } else {
    PyObject_Free(self);
  }
  Py_DECREF(type);
}

// tp_dealloc for Instance<T>. Not noexcept: the release of what the value
// holds runs finalisers, which may run Python code.
template <class T>
void dealloc(PyObject* self) {
  // The collector must never see an object whose release is pending.
  if (PyType_GetFlags(Py_TYPE(self)) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  release_bounded(self, &finish_dealloc<T>);
}

// setattro that refuses deletion with "can't delete attribute" and otherwise
// defers to generic attribute assignment.
int refuse_delete_attr(PyObject* self, PyObject* name, PyObject* value);
// NotImplementedError "can't delete item" / AttributeError "can't delete attribute".
[[noreturn]] void raise_cannot_delete_item();
[[noreturn]] void raise_cannot_delete_attribute();

// ---------------------------------------------------------------------------
// Entry-point adapters: turn C++ functions returning Ref into C slots. None
// is noexcept (see errors.hpp on threads ended at exit).

template <class T>
using FastBody = Ref (*)(PyObject* self, T& value, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <class T, FastBody<T> F>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] { return F(self, payload<T>(self), args, nargs, kwnames); });
}

template <class T>
using NoArgsBody = Ref (*)(PyObject* self, T& value);

template <class T, NoArgsBody<T> F>
PyObject* noargs(PyObject* self, PyObject*) {
  return guard([&] { return F(self, payload<T>(self)); });
}

template <class T, NoArgsBody<T> F>
PyObject* getter(PyObject* self, void*) {
  return guard([&] { return F(self, payload<T>(self)); });
}

template <class T, NoArgsBody<T> F>
PyObject* unary(PyObject* self) {
  return guard([&] { return F(self, payload<T>(self)); });
}

// Method table entries.
template <class T, FastBody<T> F>
constexpr PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<T, F>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

template <class T, NoArgsBody<T> F>
constexpr PyMethodDef method_noargs(const char* name, const char* doc) {
  return {name, &noargs<T, F>, METH_NOARGS, doc};
}

template <class T, NoArgsBody<T> F>
constexpr PyGetSetDef readonly(const char* name, const char* doc = nullptr) {
  return {name, &getter<T, F>, nullptr, doc, nullptr};
}

// A setter body receives the new value (never null: deletion is refused with
// AttributeError "can't delete attribute" before it runs).
template <class T>
using SetBody = void (*)(PyObject* self, T& value, PyObject* new_value);

template <class T, SetBody<T> F>
int setter(PyObject* self, PyObject* new_value, void*) {
  return guard_status([&] {
    if (new_value == nullptr) raise_cannot_delete_attribute();
    F(self, payload<T>(self), new_value);
  });
}

template <class T, NoArgsBody<T> Get, SetBody<T> Set>
constexpr PyGetSetDef readwrite(const char* name, const char* doc = nullptr) {
  return {name, &getter<T, Get>, &setter<T, Set>, doc, nullptr};
}

}  // namespace kavex::py
