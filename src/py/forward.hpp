// Operations a wrapper forwards to the object it wraps, with the
// interpreter's nesting check.
//
// The interpreter counts nesting when Python code calls Python code, but not
// when it enters a C type's attribute, item or membership slot. A wrapper
// whose slot forwards straight to the wrapped object's slot (a guard over a
// guard over ...) recurses in C once per link, and a chain of a few tens of
// thousands of links overflows the C stack. So every call from a wrapper's
// slot into an object that may itself be a wrapper goes through the helpers
// below: each holds one level of the interpreter's depth count for the call
// and raises RecursionError at the interpreter's limit, as Python's own
// forwarding (a __getattr__ that reads the wrapped object) does.
//
// The helpers keep the C API's convention (a null Ref or -1 with an
// exception set), so that callers can tell a missing name from other
// failures; `nested` runs a C++ body that forwards in other ways.
//
// Fallbacks that drop or convert the error of a forwarded read ("no such
// attribute, try the key") pass a RecursionError on with
// `pass_on_undroppable_error`: the read failed because the chain is too
// deep, not because the name is missing, and trying the fallback at every
// level of the chain would redo the whole depth once per level.
#pragma once

#include <utility>

#include "py/errors.hpp"

namespace kavex::py {

// One level of the interpreter's nesting count, held for the object's
// lifetime. Leaving runs on every path out, C++ exceptions included, except
// the forced unwind of a thread ended at interpreter exit: that thread no
// longer holds the interpreter lock, and its count dies with it.
class NestingLevel {
 public:
  // Enters one level; at the interpreter's limit, sets RecursionError
  // ("maximum recursion depth exceeded" + `where`) and enters nothing.
  explicit NestingLevel(const char* where) noexcept : entered_(Py_EnterRecursiveCall(where) == 0) {}
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  ~NestingLevel() {
    if (!entered_) return;
    if (detail::exit_started.load(std::memory_order_acquire) && !detail::may_release_at_exit()) [[unlikely]] {
      return;
    }
    Py_LeaveRecursiveCall();
  }

  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_;
};

// Runs `body` one level deeper; RecursionError (thrown as ErrorAlreadySet)
// at the interpreter's limit.
template <class F>
decltype(auto) nested(const char* where, F&& body) {
  NestingLevel level(where);
  if (!level) throw ErrorAlreadySet{};
  return std::forward<F>(body)();
}

namespace forward {

// The result of a helper below, or ErrorAlreadySet when it failed.
inline Ref checked(Ref result) {
  if (!result) throw ErrorAlreadySet{};
  return result;
}

// Runs the C API call `call` one level deeper; at the interpreter's limit
// returns `failed` (null or -1) with RecursionError set instead.
template <class Call>
auto one_level_deeper(const char* where, Call call, decltype(call()) failed) {
  NestingLevel level(where);
  return level ? call() : failed;
}

// getattr(o, name); null with the error set on failure.
inline Ref get_attr(PyObject* o, PyObject* name) {
  return Ref::steal(one_level_deeper(
      " while getting an attribute of a wrapped object", [&] { return PyObject_GetAttr(o, name); }, nullptr));
}

// setattr(o, name, value); -1 with the error set on failure.
inline int set_attr(PyObject* o, PyObject* name, PyObject* value) {
  return one_level_deeper(
      " while setting an attribute of a wrapped object", [&] { return PyObject_SetAttr(o, name, value); }, -1);
}

// o[key]; null with the error set on failure.
inline Ref get_item(PyObject* o, PyObject* key) {
  return Ref::steal(one_level_deeper(
      " while getting an item of a wrapped object", [&] { return PyObject_GetItem(o, key); }, nullptr));
}

// o[key] = value; -1 with the error set on failure.
inline int set_item(PyObject* o, PyObject* key, PyObject* value) {
  return one_level_deeper(
      " while setting an item of a wrapped object", [&] { return PyObject_SetItem(o, key, value); }, -1);
}

// `key in o`: 1, 0, or -1 with the error set.
inline int contains(PyObject* o, PyObject* key) {
  return one_level_deeper(
      " while testing membership in a wrapped object", [&] { return PySequence_Contains(o, key); }, -1);
}

// o.name(*args), the method found by normal lookup on o (so o's own
// __iter__, __getitem__, get, ...); null with the error set on failure.
template <class... Args>
Ref call_method(PyObject* o, PyObject* name, Args... args) {
  return Ref::steal(one_level_deeper(
      " while calling a method of a wrapped object",
      [&] { return PyObject_CallMethodObjArgs(o, name, static_cast<PyObject*>(args)..., nullptr); }, nullptr));
}

}  // namespace forward

// pass_on_non_ordinary_error, and RecursionError too (see above): returns
// only when no error is pending or the pending one may be dropped or
// converted by a fallback.
void pass_on_undroppable_error();

}  // namespace kavex::py
