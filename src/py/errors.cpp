/*
 * Implements the error machinery that errors.hpp declares. It raises Python exceptions and signals
 * them to C++ callers with ErrorAlreadySet, and it creates the extension's exception classes on
 * first use. It turns a caught C++ exception into a pending Python error, and it takes out,
 * restores and chains pending errors. Every raising path sets the Python error indicator first and
 * then throws, so entry points only need to return NULL.
 */
#include "py/errors.hpp"

#include <new>
#include <stdexcept>

#include "py/names.hpp"
#include "py/text.hpp"

namespace kavex::py {

void raise(PyObject* type, std::string_view message) {
  // The message is copied by its size, so it need not end in a NUL. If building the str fails,
  // Ref::check throws with that failure pending instead.
  Ref text = Ref::check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  PyErr_SetObject(type, text.get());
  throw ErrorAlreadySet{};
}

namespace {

// Creates an exception class once per process. The dotted name gives the
// class its __module__ and __name__; no docstring, no namespace of its own.
PyObject* exception_type(PyObject*& slot, const char* dotted_name, PyObject* base) {
  // If creation fails, the slot stays null, so a later call tries again rather than caching the
  // failure.
  if (slot == nullptr) {
    slot = PyErr_NewException(dotted_name, base, nullptr);
    if (slot == nullptr) throw ErrorAlreadySet{};
  }
  return slot;
}

}  // namespace

namespace exc {

// Each accessor gets its own function-local static slot, so every class is created independently
// on its first call.
#define KAVEX_EXCEPTION(fn, dotted, base)       \
  PyObject* fn() {                              \
    static PyObject* type = nullptr;            \
    return exception_type(type, dotted, base);  \
  }

KAVEX_EXCEPTION(write_timeout_error, "kavex_core.WriteTimeoutError", PyExc_TimeoutError)
KAVEX_EXCEPTION(context_error, "kavex.structures.ContextError", PyExc_Exception)
KAVEX_EXCEPTION(schema_violation_error, "kavex.config.SchemaViolationError", PyExc_Exception)
KAVEX_EXCEPTION(audit_block_error, "kavex_core.AuditBlockError", PyExc_RuntimeError)
KAVEX_EXCEPTION(audit_abort_error, "kavex_core.AuditAbortError", PyExc_RuntimeError)
KAVEX_EXCEPTION(audit_stop_error, "kavex_core.AuditStopError", PyExc_RuntimeError)
KAVEX_EXCEPTION(audit_warning, "kavex_core.AuditWarning", PyExc_UserWarning)
KAVEX_EXCEPTION(internal_fault, "kavex_core.InternalFault", PyExc_BaseException)

#undef KAVEX_EXCEPTION

}  // namespace exc

namespace {

void set_internal_fault(const char* what) {
  // If the fault class itself cannot be created, its creation error stays pending, so the caller
  // still ends with an exception set.
  try {
    PyErr_SetString(exc::internal_fault(), what);
  } catch (const ErrorAlreadySet&) {
    // internal_fault() left its own creation error set.
  }
}

}  // namespace

void set_error_from_current_exception() {
  catch_all(
      [] {
        try {
          // Rethrowing the exception being handled lets the catch clauses below dispatch on its
          // C++ type.
          throw;
        } catch (const ErrorAlreadySet&) {
          if (!PyErr_Occurred()) {
            // Returning NULL with nothing set would break the entry-point contract, so a
            // SystemError is set in its place.
            PyErr_SetString(PyExc_SystemError, "kavex_core: error reported without an exception set");
          }
        } catch (const std::bad_alloc&) {
          PyErr_NoMemory();
        } catch (const std::length_error&) {
          PyErr_NoMemory();
        } catch (const std::exception& e) {
          set_internal_fault(e.what());
        }
      },
      [] { set_internal_fault("unknown internal error"); });
}

void pass_on_non_ordinary_error() {
  // A pending ValueError returns here, while KeyboardInterrupt (not an Exception) is rethrown
  // still pending.
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw ErrorAlreadySet{};
}

Ref take_pending_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  // The fetched value may be unnormalised (null or bare args), so an instance is built first. The
  // traceback is then stored on it, so restore_error can recover everything from the instance
  // alone.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), error = Ref::steal(value), owned_traceback = Ref::steal(traceback);
  if (error && owned_traceback) PyException_SetTraceback(error.get(), owned_traceback.get());
  return error;
}

void restore_error(Ref error) {
  if (!error) return;
  // PyErr_Restore steals all three references, so the type needs its own new one.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
  Py_INCREF(type);
  PyObject* traceback = PyException_GetTraceback(error.get());  // new reference or null
  PyErr_Restore(type, error.release(), traceback);
}

void raise_chained(PyObject* type, PyObject* message, Ref previous, Chain chain) {
  PyErr_SetObject(type, message);
  if (previous) {
    // Fetched and restored as is: setting it again would chain it to the
    // exception being handled instead.
    PyObject *new_type = nullptr, *error = nullptr, *traceback = nullptr;
    PyErr_Fetch(&new_type, &error, &traceback);
    PyErr_NormalizeException(&new_type, &error, &traceback);
    if (error != nullptr) {
      // The cause takes a copy of previous while the context takes previous itself, so each setter
      // consumes a distinct reference.
      if (chain == Chain::cause) PyException_SetCause(error, Ref(previous).release());  // steals
      PyException_SetContext(error, previous.release());                               // steals
    }
    PyErr_Restore(new_type, error, traceback);
  }
  throw ErrorAlreadySet{};
}

std::optional<std::string> try_type_name(PyObject* o) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  std::optional<std::string> result;
  catch_all(
      [&] {
        // Any failure here, C++ or Python, just leaves result empty.
        Ref name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(o)), names().dunder_name.get()));
        if (name && PyUnicode_Check(name.get())) result = message_text(name.get());
      },
      [] {});
  // Anything the lookup left pending is cleared, then the caller's saved exception is put back
  // unchanged.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return result;
}

std::string type_name(PyObject* o) { return try_type_name(o).value_or("object"); }

}  // namespace kavex::py
