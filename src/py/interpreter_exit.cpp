/*
 * Registers an atexit hook that records that exit has begun and marks the calling thread as the
 * finalising one; Ref releases then consult may_release_at_exit.
 */
#include "py/interpreter_exit.hpp"

#include "py/errors.hpp"
#include "py/stdlib.hpp"

namespace kavex::py {

namespace detail {

std::atomic<bool> exit_started{false};

namespace {
thread_local bool finalising_thread = false;
}  // namespace

// A release is allowed on the hook's own thread, and elsewhere only while the interpreter still
// reports itself initialised.
bool may_release_at_exit() noexcept { return finalising_thread || Py_IsInitialized(); }

}  // namespace detail

namespace {

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  detail::finalising_thread = true;
  detail::exit_started.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef exit_hook = {"kavex_core_exit_hook", &on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

void watch_interpreter_exit() {
  Ref hook = Ref::check(PyCFunction_NewEx(&exit_hook, nullptr, nullptr));
  Ref register_hook = import_attr("atexit", "register");
  Ref result = Ref::check(PyObject_CallFunctionObjArgs(register_hook.get(), hook.get(), nullptr));
}

}  // namespace kavex::py
