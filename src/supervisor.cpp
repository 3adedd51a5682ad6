// SupervisorCore: the Python face of a VersionedStore of Python references
// (src/core/store.hpp says how the store locks and versions its entries).
//
// - Every call holds the interpreter lock and no critical section gives it
//   up, so the store's locks never contend here; a lock that is busy all the
//   same is waited for with the interpreter lock released.
// - No Python code runs under the store's locks: a replaced or removed value
//   comes back from the store and is released after they are let go, so its
//   finaliser may use the store.
// - Values are released with Ref::reset, never by a destructor (a noexcept
//   frame), also when the store is cleared or freed: a daemon thread that
//   the interpreter ends at exit inside a value's finaliser must unwind
//   through our frames.
// - Every change to the map and to the values happens with the interpreter
//   lock held, so the cycle collector, which also runs with it, walks the
//   values without taking the store's locks.
#include "supervisor.hpp"

#include "core/store.hpp"
#include "py/convert.hpp"
#include "py/gil_wait.hpp"
#include "py/type_builder.hpp"

namespace kavex {

namespace {

using namespace py;

struct WaitReleasingGil {
  template <class Guard>
  static void lock(Guard& guard) {
    lock_releasing_gil(guard);
  }
};

// The Python object holds the store itself: a new store allocates nothing
// and cannot fail, so create<Store> builds it in place.
struct Store : VersionedStore<Ref, WaitReleasingGil> {
  // Run by dealloc<Store> before the destructor (see finish_dealloc).
  void release_references() {
    for_each_value([](Ref& value) {
      value.reset();
      return 0;
    });
  }
};

// Releases a value the store handed back (replaced or removed).
void release(std::optional<Ref>& value) {
  if (value) value->reset();
}

PyObject* supervisor_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<0> sig{"SupervisorCore", {}};
    parse(sig, args, kwargs);
    return create<Store>(supervisor_core_type());
  });
}

Ref read(PyObject*, Store& store, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"read", {"key"}, 1};
  std::optional<Ref> value = store.read(parse_str(sig, args, nargs, kwnames));
  return value ? std::move(*value) : none();
}

Ref write(PyObject*, Store& store, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<2> sig{"write", {"key", "val"}, 2};
  auto a = parse(sig, args, nargs, kwnames);
  std::string_view key = arg_str(a[0], "key");
  std::optional<Ref> replaced = store.write(key, Ref::borrow(a[1]));
  release(replaced);
  return none();
}

Ref get_version(PyObject*, Store& store, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"get_version", {"key"}, 1};
  std::optional<std::uint64_t> version = store.version(parse_str(sig, args, nargs, kwnames));
  return version ? to_py_u64(*version) : none();
}

Ref contains(PyObject*, Store& store, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"contains", {"key"}, 1};
  return boolean(store.contains(parse_str(sig, args, nargs, kwnames)));
}

Ref keys(PyObject*, Store& store) {
  return list_of(store.keys(), [](const std::string& key) { return to_py(key); });
}

Ref remove(PyObject*, Store& store, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"remove", {"key"}, 1};
  std::optional<Ref> removed = store.remove(parse_str(sig, args, nargs, kwnames));
  release(removed);
  return boolean(removed.has_value());
}

int supervisor_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  if (const int r = payload<Store>(self).for_each_value([&](Ref& value) {
        Py_VISIT(value.get());
        return 0;
      })) {
    return r;
  }
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int supervisor_clear(PyObject* self) {
  // Values are released after the map is emptied: their finalisers see an
  // empty store.
  payload<Store>(self).clear([](Ref& value) { value.reset(); });
  return 0;
}

PyMethodDef supervisor_methods[] = {
    method<Store, read>("read", "read($self, key)\n--\n\nRead a value by key - returns reference (zero-copy)"),
    method<Store, write>("write", "write($self, key, val)\n--\n\nWrite a value by key (creates if not exists)"),
    method<Store, get_version>("get_version", "get_version($self, key)\n--\n\nGet version for a key"),
    method<Store, contains>("contains", "contains($self, key)\n--\n\nCheck if key exists"),
    method_noargs<Store, keys>("keys", "keys($self)\n--\n\nGet all keys"),
    method<Store, remove>("remove", "remove($self, key)\n--\n\nRemove a key"),
    {},
};

}  // namespace

PyObject* supervisor_core_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.SupervisorCore",
      .doc = "SupervisorCore()\n--\n\nSupervisorCore - The central state manager using references",
      .basicsize = static_cast<int>(sizeof(Instance<Store>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .methods = supervisor_methods,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&supervisor_new)},
                {Py_tp_traverse, reinterpret_cast<void*>(&supervisor_traverse)},
                {Py_tp_clear, reinterpret_cast<void*>(&supervisor_clear)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Store>)}},
  });
}

}  // namespace kavex
