// Owning references to Python objects.
//
// Rules of the toolkit:
//  - `Ref` owns exactly one strong reference (or none). Copying increments,
//    destruction decrements; nothing else in the code base calls Py_DECREF.
//  - A raw `PyObject*` in a signature is *borrowed*: valid for the call only.
//  - Errors travel as C++ exceptions inside the extension. `ErrorAlreadySet`
//    means "a Python exception is set"; every entry point (see errors.hpp)
//    turns it, and any other C++ exception, into NULL plus a Python error.
//  - All operations on `Ref` need the interpreter lock, with one exception:
//    a thread that the interpreter ends at exit (see errors.hpp) unwinds
//    without it, and the references its frames release are left to the
//    ending process instead (see interpreter_exit.hpp).
//  - A release can run any Python code (a finaliser), which may give up the
//    interpreter lock; a daemon thread that tries to take it back while the
//    interpreter exits is ended by a forced unwind that must pass through
//    every frame of ours (errors.hpp). A destructor is a `noexcept` frame, so
//    `~Ref` must never be the one to release a value: release in a function
//    that can unwind. `reset()` and assignment do; a value type releases
//    what it holds in `release_references()` (type_builder.hpp); a local
//    released at the end of its scope, after the locks declared later, is an
//    `UnwindableRef`.
#pragma once

#include <atomic>
#include <utility>

#include "py/python.hpp"

namespace kavex::py {

namespace detail {
// Set once the interpreter has begun to exit; until then every release is an
// ordinary Py_DECREF.
extern std::atomic<bool> exit_started;
// False on a thread that may not touch the C API any more.
bool may_release_at_exit() noexcept;
}  // namespace detail

// Thrown after a Python exception was set (or left set by an API call).
struct ErrorAlreadySet {};

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // The replaced reference is released here, not by the parameter's
  // destructor: see reset().
  Ref& operator=(Ref other) {
    std::swap(p_, other.p_);
    other.reset();
    return *this;
  }
  // Releases what is still held. A value released here must not have a
  // finaliser that gives up the interpreter lock (see the rules above).
  ~Ref() { release_now(p_); }

  // Adopts a new reference (may be null).
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes an extra reference to a borrowed object (may be null).
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }
  // Adopts the result of an API call that returns a new reference or NULL
  // with an exception set.
  static Ref check(PyObject* p) {
    if (p == nullptr) throw ErrorAlreadySet{};
    return steal(p);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Releases the reference now. Unlike the destructor (implicitly noexcept),
  // this is no `noexcept` frame: the release may run a finaliser that gives
  // up the interpreter lock, and a daemon thread ended at exit meanwhile must
  // unwind through the caller (errors.hpp). Release a value whose finaliser
  // may run arbitrary code with reset(), not by letting the Ref go out of scope.
  void reset() { release_now(std::exchange(p_, nullptr)); }
  void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

 private:
  // Inlined into every destructor: releases are the hottest path there is.
  [[gnu::always_inline]] static void release_now(PyObject* p) {
    if (p == nullptr) return;
    if (detail::exit_started.load(std::memory_order_acquire) && !detail::may_release_at_exit()) [[unlikely]] {
      return;
    }
    Py_DECREF(p);
  }

  PyObject* p_ = nullptr;
};

// A Ref released by its destructor in a frame that can unwind: for a local
// released when its scope ends (a replaced state released after the locks
// and borrows declared after it), and for members whose owner is destroyed
// in such a frame.
class UnwindableRef : public Ref {
 public:
  UnwindableRef() noexcept = default;
  UnwindableRef(Ref r) noexcept : Ref(std::move(r)) {}
  UnwindableRef(const UnwindableRef&) = delete;
  UnwindableRef& operator=(const UnwindableRef&) = delete;
  UnwindableRef& operator=(Ref other) {
    Ref::operator=(std::move(other));
    return *this;
  }
  ~UnwindableRef() noexcept(false) { reset(); }
};

// Releases every reference given, each taken out of its place first, so that
// a finaliser run by one release sees all of them gone: for an object that
// stays reachable meanwhile (tp_clear).
template <class... Refs>
void release(Refs&... refs) {
  Ref taken[] = {std::move(refs)...};
  for (Ref& r : taken) r.reset();
}

// Releases every reference given, in turn: for a value being freed, which
// nothing can reach any more.
template <class... Refs>
void reset_all(Refs&... refs) {
  (refs.reset(), ...);
}

// Whether every reference given is null or held elsewhere too, so that
// releasing them all frees nothing. Only a reference count above one counts:
// releasing a reference never runs code unless it frees an object.
template <class... Refs>
bool all_shared(const Refs&... refs) noexcept {
  return ((!refs || Py_REFCNT(refs.get()) > 1) && ...);
}

// Throws when a status-returning API call reported failure (-1).
inline void check(int status) {
  if (status < 0) throw ErrorAlreadySet{};
}

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool value) noexcept { return Ref::borrow(value ? Py_True : Py_False); }
inline bool is_none(PyObject* o) noexcept { return o == Py_None; }
// An optional argument that was not passed or was passed as None.
inline bool absent(PyObject* o) noexcept { return o == nullptr || is_none(o); }

}  // namespace kavex::py
