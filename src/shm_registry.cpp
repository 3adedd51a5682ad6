/*
 * Exposes MemoryRegistry to Python as a class under the builtins module. Its constructor parses
 * session_id, builds the C++ registry in place, and then scans for zombie segments. Work on the
 * registry file (scanning, appending and cleanup) runs with the interpreter lock released through
 * allow_threads. Append failures come back as AppendError values and become Python exceptions only
 * after the lock is held again.
 */
#include "shm_registry.hpp"

#include <cerrno>
#include <string>

#include "core/memory_registry.hpp"
#include "py/allow_threads.hpp"
#include "py/convert.hpp"
#include "py/type_builder.hpp"

namespace kavex {

namespace {

using namespace py;

// Runs the zombie scan; a scan that removed segments says so in one line.
void scan() {
  // The scan runs without the interpreter lock and returns only a count, so any printing happens
  // after the lock is taken back.
  const std::size_t removed = allow_threads([] { return scan_registry(kRegistryPath); });
  if (removed == 0) return;
  const std::string line = "[KavexCore] Cleaned " + std::to_string(removed) + " zombie segments.\n";
  PySys_WriteStdout("%s", line.c_str());  // to sys.stdout; never fails
}

[[noreturn]] void raise_append_error(AppendError error) {
  switch (error.kind) {
    case AppendError::Kind::NotRegularFile:
      raise(PyExc_OSError, std::string("the registry file '") + kRegistryPath + "' is not a regular file");
    case AppendError::Kind::RecordTooLong:
      raise(PyExc_ValueError,
            "the record is longer than the registry's line limit of " + std::to_string(kMaxLineLength) + " bytes");
    case AppendError::Kind::Open:
      break;
  }
  // Open failures carry the saved errno; it is restored here so that
  // PyErr_SetFromErrnoWithFilename reports it together with the registry path.
  errno = error.error;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, kRegistryPath);
  throw ErrorAlreadySet{};
}

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<1> sig{"MemoryRegistry", {"session_id"}, 1};
    auto a = parse(sig, args, kwargs);
    // The session id is converted before any object exists, so a bad argument creates nothing.
    std::string session_id(arg_str(a[0], "session_id"));
    Ref self = create<MemoryRegistry>(reinterpret_cast<PyObject*>(type), std::move(session_id));
    scan();
    return self;
  });
}

Ref log_allocation(PyObject*, MemoryRegistry& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<2> sig{"log_allocation", {"name", "size"}, 2};
  auto a = parse(sig, args, nargs, kwnames);
  std::string name(arg_str(a[0], "name"));
  const auto size = arg_int<std::size_t>(a[1], "size");
  // Both arguments are parsed before this call, so a bad name or size raises before the registry
  // file is touched.
  auto error = allow_threads([&] { return self.log_allocation(std::move(name), size); });
  if (error) raise_append_error(*error);
  return none();
}

Ref scan_zombies(PyObject*, MemoryRegistry&) {
  scan();
  return none();
}

Ref cleanup(PyObject*, MemoryRegistry& self) {
  allow_threads([&] { self.cleanup(); });
  return none();
}

PyMethodDef methods[] = {
    method<MemoryRegistry, log_allocation>("log_allocation", "log_allocation($self, name, size)\n--\n\n"),
    method_noargs<MemoryRegistry, scan_zombies>("scan_zombies", "scan_zombies($self)\n--\n\n"),
    method_noargs<MemoryRegistry, cleanup>("cleanup", "cleanup($self)\n--\n\n"),
    {},
};

}  // namespace

// Marks the value as holding no Python references, which finish_dealloc's static check requires
// for dealloc<MemoryRegistry> to compile.
template <>
inline constexpr bool py::holds_no_python_references<MemoryRegistry> = true;

PyObject* memory_registry_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "MemoryRegistry",
      .doc = "MemoryRegistry(session_id)\n--\n\n",
      .basicsize = static_cast<int>(sizeof(Instance<MemoryRegistry>)),
      .methods = methods,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&registry_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<MemoryRegistry>)}},
      .module = "builtins",
  });
}

}  // namespace kavex
