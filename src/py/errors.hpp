// Exception types of the system and the translation of C++ failures into
// Python exceptions at every entry point.
//
// Threads ended at interpreter exit. While the interpreter finalises, it ends
// every daemon thread that tries to take the interpreter lock with a forced
// unwind (`abi::__forced_unwind`), which must run through every frame up to
// the thread's start: a handler that swallows it aborts the process, and so
// does a `noexcept` frame in its way. Hence:
//  - entry points, the adapters that build them and every function that may
//    run Python code or wait for the interpreter lock are not `noexcept`;
//  - a handler for "any failure" is written with `catch_all`, which lets the
//    forced unwind through untouched. Never write `catch (...)` directly;
//  - nothing on that path calls the C API: the thread does not hold the
//    interpreter lock (see `Ref` for the references it releases);
//  - no Python code runs inside a handler (a `catch` block or catch_all's
//    `on_failure`): an entry point it reaches catches the forced unwind with
//    catch_all, and catching it while another exception is being handled
//    terminates the process. Note the failure, leave the handler, then run
//    the code (observers, releases) and throw again.
#pragma once

#include <cxxabi.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "py/ref.hpp"

namespace kavex::py {

// Runs `body` and returns its result. If it throws anything but the forced
// unwind of an ending thread, runs `on_failure` inside the handler (where
// `throw;` and std::current_exception() see the failure) and returns what it
// returns.
//
// The forced unwind carries no C++ object, so its handler binds a reference
// to null: the undefined-behaviour sanitizer is off for this frame alone
// (`body` and `on_failure` keep it).
template <class Body, class OnFailure>
[[gnu::no_sanitize_undefined]] std::invoke_result_t<Body&> catch_all(Body&& body, OnFailure&& on_failure) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return on_failure();
  }
}

// Sets `type(message)` as the current Python exception and throws
// ErrorAlreadySet. The exception is built from one message string, so
// `err.args == (message,)`.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// The system's exception and warning types. Each is created on first use and
// kept for the life of the process; module initialisation is normally that
// first use. Each returns a borrowed reference and throws ErrorAlreadySet if
// the type cannot be created.
namespace exc {
PyObject* write_timeout_error();
PyObject* context_error();
PyObject* schema_violation_error();
PyObject* audit_block_error();
PyObject* audit_abort_error();
PyObject* audit_stop_error();
PyObject* audit_warning();
// Internal faults that ordinary use cannot reach (a poisoned lock, a failed
// runtime). Derived from BaseException and deliberately not exported.
PyObject* internal_fault();
}  // namespace exc

// Translates the C++ exception currently being handled into a Python
// exception. Call only inside the failure handler of `catch_all`.
void set_error_from_current_exception();

// Runs an entry point body that returns a Ref; returns the new reference, or
// NULL with a Python exception set. No C++ exception escapes; the forced
// unwind of an ending thread passes through.
template <class F>
PyObject* guard(F&& body) {
  return catch_all([&]() -> PyObject* { return body().release(); },
                   [] {
                     set_error_from_current_exception();
                     return nullptr;
                   });
}

// The same for slots that report failure as -1 (init, setattro, setitem).
template <class F>
int guard_status(F&& body) {
  return catch_all(
      [&] {
        body();
        return 0;
      },
      [] {
        set_error_from_current_exception();
        return -1;
      });
}

// ---------------------------------------------------------------------------
// Converting and replacing errors raised by Python code we call.

// The policy for callbacks whose failures we convert into another error or
// drop (a schema's validator, the proxy's fall-backs, a logging hook): only
// ordinary errors, instances of Exception, are converted or dropped. Call it
// before converting or dropping: it returns when no exception is pending or
// the pending one is ordinary, and otherwise throws ErrorAlreadySet with it
// still pending, so that KeyboardInterrupt, SystemExit and other
// BaseExceptions propagate as themselves.
void pass_on_non_ordinary_error();

// The pending exception taken out of the error indicator, normalised and with
// its traceback attached; null when none is pending.
Ref take_pending_error();
// Makes `error` (as take_pending_error returned it; null: nothing) the
// pending exception again, with its traceback: the way to put a failure
// aside while other Python code runs.
void restore_error(Ref error);

// How a replacement error refers to the one it replaces.
enum class Chain {
  context,  // __context__, as raising inside an `except` block does
  cause,    // __cause__ and __context__, as `raise ... from previous` does
};

// Raises `type(message)` (message: a str) in place of `previous` (may be
// null), linked to it as `chain` says, so the original failure stays visible.
[[noreturn]] void raise_chained(PyObject* type, PyObject* message, Ref previous, Chain chain);

// The Python-visible name of an object's type (`type(o).__name__`), for
// messages, or nothing when it cannot be read. Keeps any pending exception.
std::optional<std::string> try_type_name(PyObject* o);
// The same with "object" standing in for an unreadable name.
std::string type_name(PyObject* o);

}  // namespace kavex::py
