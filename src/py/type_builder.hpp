// Heap types from a declarative description, and the storage of C++ values
// inside Python objects.
//
// Every class of the extension is a heap type built once per process by
// `build_type`. Its C++ state lives in `Instance<T>::value`, constructed in
// place by `create<T>` (so members that cannot move, such as locks, live
// there by value) and destroyed by `dealloc<T>`, which releases the value's
// Python references first (see holds_no_python_references). Types that own
// Python references directly set Py_TPFLAGS_HAVE_GC and report exactly those
// references in tp_traverse.
#pragma once

#include <concepts>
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

// Frees an object whose value was never constructed (or was destroyed):
// its memory and its reference to its type.
void free_instance(PyObject* self);
// The same for an object the collector no longer tracks (or never did).
void free_untracked_instance(PyObject* self);

// The memory of a few freed instances of one exact collected class, kept
// for its next instances, the way the interpreter keeps its own tuples and
// frames: a short-lived view made and dropped in a loop (a proxy read
// through another) then costs no trip through the allocator and the
// collector's bookkeeping. The owner of the class uses it under the
// interpreter lock. The sanitizer build keeps nothing, so that a use after
// free is still caught.
class InstanceReuse {
 public:
  // An untracked instance of `type` whose value is not constructed yet.
  PyObject* allocate(PyTypeObject* type);
  // Frees `self`, an untracked instance of that class whose value was
  // destroyed, or keeps its memory for allocate().
  void free(PyObject* self);

 private:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr int kKept = 0;
#else
  static constexpr int kKept = 8;
#endif
  PyObject* kept_[kKept > 0 ? kKept : 1] = {};
  int count_ = 0;
};

// Allocates an instance of `type` (which must have basicsize
// sizeof(Instance<T>) or more) and constructs its T in place from `args`, so
// values that cannot move (locks) live there by value. If the constructor
// throws, the object is freed through its type and the exception propagates
// (the entry point turns std::bad_alloc into MemoryError).
template <class T, class... Args>
Ref create(PyObject* type, Args&&... args) {
  // Every class here keeps the default allocator.
  PyObject* self = PyType_GenericAlloc(as_type(type), 0);
  if (self == nullptr) throw ErrorAlreadySet{};
  catch_all([&] { new (&payload<T>(self)) T(std::forward<Args>(args)...); },
            [&] {
              free_instance(self);
              throw;
            });
  return Ref::steal(self);
}

// How a value type releases the Python references it holds. A destructor is
// a `noexcept` frame, which the forced unwind of a daemon thread ended at exit
// may not cross (errors.hpp), and a release may run a finaliser that gives up
// the interpreter lock, which is where such a thread is ended. So every value
// type stored by create<T> says how its references go, and finish_dealloc
// checks that it said so:
//  - `void release_references()`, a member (or a function found for T by
//    argument-dependent lookup, for a type of the core), releases every
//    reference it holds, with Ref::reset or py::reset_all, before the
//    destructor runs. Members of standard containers and smart pointers need
//    this: their destructors are `noexcept` whatever their elements' are;
//  - or the value holds references only in members whose own destructors
//    can unwind (UnwindableRef), so its destructor can unwind too;
//  - or it holds none: `holds_no_python_references<T>` is specialised true.
// The check sees the declaration, not which references release_references
// forgets: each member that holds a reference is released there.
template <class T>
inline constexpr bool holds_no_python_references = false;

template <class T>
concept releases_references_itself =
    requires(T& value) { value.release_references(); } || requires(T& value) { release_references(value); };

template <class T>
void release_value_references(T& value) {
  if constexpr (requires { value.release_references(); }) {
    value.release_references();
  } else if constexpr (requires { release_references(value); }) {
    release_references(value);
  }
}

// Releases the elements of a container of Refs, or of values with a
// release_references() member, in place; the container keeps its size.
template <class Range>
void release_each(Range& range) {
  for (auto& element : range) {
    if constexpr (std::is_base_of_v<Ref, std::remove_cvref_t<decltype(element)>>) {
      element.reset();
    } else {
      element.release_references();
    }
  }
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
// reference; the value's references are released first, in this frame,
// which can unwind (see holds_no_python_references).
template <class T>
void finish_dealloc(PyObject* self) {
  static_assert(releases_references_itself<T> || !std::is_nothrow_destructible_v<T> ||
                    holds_no_python_references<T>,
                "a value type releases its Python references in release_references(), or says it holds none");
  static_assert(!holds_no_python_references<T> || std::is_nothrow_destructible_v<T>,
                "a value said to hold no Python references has a member that releases one");
  release_value_references(payload<T>(self));
  payload<T>(self).~T();
  // A value type may keep its class's freed instances for reuse:
  // `static InstanceReuse* reuse_for(PyObject* self)` names the store for an
  // instance of the exact class, and null for a subclass's.
  if constexpr (requires { { T::reuse_for(self) } -> std::same_as<InstanceReuse*>; }) {
    if (InstanceReuse* reuse = T::reuse_for(self)) return reuse->free(self);
  }
  free_untracked_instance(self);
}

// A value whose release is often the last of nothing (a view over objects
// that others hold) may say so with `bool release_frees_nothing() const`,
// true when every reference it holds is shared (see py::all_shared). Its
// release then frees no object and runs no finaliser, so it cannot nest and
// skips release_bounded's per-thread bookkeeping.
template <class T>
concept tells_when_release_frees_nothing = requires(const T& value) {
  { value.release_frees_nothing() } -> std::same_as<bool>;
};

// tp_dealloc for Instance<T>. Not noexcept: the release of what the value
// holds runs finalisers, which may run Python code.
template <class T>
void dealloc(PyObject* self) {
  // The collector must never see an object whose release is pending.
  if (PyType_GetFlags(Py_TYPE(self)) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  if constexpr (tells_when_release_frees_nothing<T>) {
    if (payload<T>(self).release_frees_nothing()) return finish_dealloc<T>(self);
  }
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
