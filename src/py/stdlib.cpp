/*
 * Reaches Python modules and their attributes by name, turning each failed C API call into
 * ErrorAlreadySet through Ref::check.
 */
#include "py/stdlib.hpp"

namespace kavex::py {

Ref import_attr(const char* module, const char* attr) {
  Ref mod = Ref::check(PyImport_ImportModule(module));
  return Ref::check(PyObject_GetAttrString(mod.get(), attr));
}

PyObject* kept_module(PyObject*& slot, PyObject* name) {
  if (slot != nullptr) return slot;
  // A module already in sys.modules is reused as is; a null result with no error set only means it
  // is not loaded yet.
  if (PyObject* loaded = PyImport_GetModule(name)) {
    slot = loaded;
  } else {
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
    slot = Ref::check(PyImport_Import(name)).release();
  }
  return slot;
}

Ref deepcopy(PyObject* obj, PyObject* memo) {
  Ref fn = import_attr("copy", "deepcopy");
  return Ref::check(PyObject_CallFunctionObjArgs(fn.get(), obj, memo, nullptr));
}

}  // namespace kavex::py
