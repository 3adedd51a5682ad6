#include "py/type_builder.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/names.hpp"
#include "py/text.hpp"
#include "structmember.h"

namespace kavex::py {

namespace {

// tp_new of classes that Python code may not instantiate.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return guard([&]() -> Ref {
    Ref name = Ref::check(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), names().dunder_name.get()));
    raise(PyExc_TypeError, "No constructor defined for " + message_str(name.get()));
  });
}

// Releases queued by release_bounded, per thread. Both members are trivially
// destructible, so the thread-local costs no registration; the queue exists
// only while a deep release is being unwound.
struct PendingRelease {
  PyObject* object;
  void (*finish)(PyObject*);
};
struct ReleaseNesting {
  int depth = 0;
  std::vector<PendingRelease>* queue = nullptr;
};
thread_local ReleaseNesting nesting;

// Queues a release; false when there is no memory to do so.
bool queue_release(ReleaseNesting& n, PyObject* self, void (*finish)(PyObject*)) {
  try {
    if (n.queue == nullptr) n.queue = new std::vector<PendingRelease>();
    n.queue->push_back({self, finish});
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// __reduce_ex__ of classes that cannot be pickled or copied. The
// interpreter's own refusal is not enough: a class whose attribute lookup
// falls back to a wrapped object would hand out that object's __getstate__
// for its own, and pickle a stream that cannot be loaded.
PyObject* refuse_pickling(PyObject* self, PyObject*) {
  return guard([&]() -> Ref {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Ref module = Ref::check(PyObject_GetAttrString(type, "__module__"));
    Ref name = Ref::check(PyObject_GetAttrString(type, "__qualname__"));
    std::string qualified = message_str(name.get());
    if (PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0) {
      qualified = message_str(module.get()) + "." + qualified;
    }
    raise(PyExc_TypeError, "cannot pickle '" + qualified + "' object");
  });
}

PyMethodDef refuse_pickling_def = {"__reduce_ex__", &refuse_pickling, METH_O,
                                   "__reduce_ex__($self, protocol, /)\n--\n\nRefused: instances cannot be pickled or copied."};

// The method table of a new type: `methods` as given when it defines
// __reduce__, else a copy with the refusal added. The interpreter keeps
// pointing into the table, and types live as long as the process: a copy is
// never freed.
PyMethodDef* methods_with_pickling(PyMethodDef* methods) {
  std::size_t count = 0;
  for (; methods != nullptr && methods[count].ml_name != nullptr; ++count) {
    if (methods[count].ml_name == std::string_view("__reduce__")) return methods;
  }
  auto* table = new PyMethodDef[count + 2];
  std::copy_n(methods, count, table);
  table[count] = refuse_pickling_def;
  table[count + 1] = {nullptr, nullptr, 0, nullptr};
  return table;
}

// A bare type name gives a type without __module__, and the interpreter warns
// about it while creating the type. A placeholder entry under that name keeps
// it quiet; build_type replaces it with the real text right away.
const PyMemberDef module_placeholder = {"__module__", T_OBJECT, 0, READONLY, nullptr};

}  // namespace

Ref build_type(const TypeSpec& spec) {
  std::vector<PyType_Slot> slots(spec.slots);
  // The interpreter copies member tables into the new type.
  std::vector<PyMemberDef> members;
  if (spec.module != nullptr) members.push_back(module_placeholder);
  if (spec.dict_offset != 0) members.push_back({"__dictoffset__", T_PYSSIZET, spec.dict_offset, READONLY, nullptr});
  if (!members.empty()) {
    members.push_back({nullptr, 0, 0, 0, nullptr});
    slots.push_back({Py_tp_members, members.data()});
  }
  if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  // Only classes that say how to pickle their instances (with __reduce__)
  // can be pickled or copied.
  slots.push_back({Py_tp_methods, methods_with_pickling(spec.methods)});
  if (spec.getset != nullptr) slots.push_back({Py_tp_getset, spec.getset});
  if (!spec.constructible) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  slots.push_back({0, nullptr});

  PyType_Spec type_spec{spec.name, spec.basicsize, 0, spec.flags, slots.data()};
  Ref type = Ref::check(PyType_FromSpec(&type_spec));
  if (spec.module != nullptr) {
    Ref module = Ref::check(PyUnicode_FromString(spec.module));
    check(PyObject_SetAttrString(type.get(), "__module__", module.get()));
  }
  return type;
}

PyObject* lazy_type(PyObject*& slot, const TypeSpec& spec) {
  if (slot == nullptr) slot = build_type(spec).release();
  return slot;
}

void raise_cannot_delete_item() { raise(PyExc_NotImplementedError, "can't delete item"); }

void raise_cannot_delete_attribute() { raise(PyExc_AttributeError, "can't delete attribute"); }

void release_bounded(PyObject* self, void (*finish)(PyObject*)) {
  ReleaseNesting& n = nesting;
  // Without memory to queue it, the object is freed in place (nested).
  if (n.depth >= kReleaseDepth && queue_release(n, self, finish)) return;
  ++n.depth;
  finish(self);
  if (n.depth == 1 && n.queue != nullptr) {
    // The outermost release: free what deeper ones queued, which may queue more.
    while (!n.queue->empty()) {
      PendingRelease next = n.queue->back();
      n.queue->pop_back();
      next.finish(next.object);
    }
    delete std::exchange(n.queue, nullptr);
  }
  --n.depth;
}

void free_instance(PyObject* self) {
  // A collected object is still tracked when its construction failed.
  if ((PyType_GetFlags(Py_TYPE(self)) & Py_TPFLAGS_HAVE_GC) && PyObject_GC_IsTracked(self)) {
    PyObject_GC_UnTrack(self);
  }
  free_untracked_instance(self);
}

PyObject* InstanceReuse::allocate(PyTypeObject* type) {
  if (count_ > 0) return PyObject_Init(kept_[--count_], type);
  PyObject* self = PyObject_GC_New(PyObject, type);
  if (self == nullptr) throw ErrorAlreadySet{};
  return self;
}

void InstanceReuse::free(PyObject* self) {
  if (count_ == kKept) return free_untracked_instance(self);
  // The kept memory holds no reference to the class; PyObject_Init takes a
  // new one when it is reused.
  PyTypeObject* type = Py_TYPE(self);
  kept_[count_++] = self;
  Py_DECREF(type);
}

void free_untracked_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The default deallocators of collected and plain heap types.
  if (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) {
    PyObject_GC_Del(self);
  } else {
    PyObject_Free(self);
  }
  Py_DECREF(type);
}

int refuse_delete_attr(PyObject* self, PyObject* name, PyObject* value) {
  if (value == nullptr) {
    return guard_status([] { raise_cannot_delete_attribute(); });
  }
  return PyObject_GenericSetAttr(self, name, value);
}

}  // namespace kavex::py
