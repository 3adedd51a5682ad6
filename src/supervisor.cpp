// The store keeps one map from key to entry behind a reader-writer lock (the
// store lock); each entry keeps its value behind a lock of its own (the entry
// lock) and its version in an atomic counter.
//
// - Locks are taken store lock first, entry lock second, and an entry lock
//   only while the store lock is held. Reads and writes of existing keys
//   share the store lock; creating and removing keys take it exclusively,
//   which also excludes every entry-lock holder.
// - No Python code runs under either lock: a replaced or removed value is
//   released after both are let go, so its finaliser may use the store.
// - Values are released with Ref::reset, never by a destructor (a noexcept
//   frame), also when the store is cleared or freed: a daemon thread that
//   the interpreter ends at exit inside a value's finaliser must unwind
//   through our frames.
// - Every change to the map and to the values happens with the interpreter
//   lock held (a thread that had to wait for a lock re-takes the interpreter
//   lock before it changes anything), so the cycle collector, which also
//   runs with it, walks the map without taking the store lock.
// - The critical sections give the strong guarantee (a failed allocation
//   while inserting changes nothing), so a lock is never left guarding a
//   half-done change.
#include "supervisor.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/rw_lock.hpp"
#include "core/string_hash.hpp"
#include "py/convert.hpp"
#include "py/gil_wait.hpp"
#include "py/type_builder.hpp"

namespace kavex {

namespace {

using namespace py;

struct Entry {
  explicit Entry(Ref v) noexcept : value(std::move(v)) {}
  RwLock lock;
  Ref value;
  std::atomic<std::uint64_t> version{0};
};

// Each store draws its own secret from the process's random one.
kavex::detail::HashSecret store_secret() noexcept {
  static std::atomic<std::uint64_t> stores{0};
  std::uint64_t state = stores.fetch_add(1, std::memory_order_relaxed);
  kavex::detail::HashSecret secret = kavex::detail::process_hash_secret();
  for (std::uint64_t& k : secret.k) k ^= kavex::detail::splitmix64(state);
  return secret;
}

// The key hash, seeded per store: a default-constructed hash draws a fresh
// secret, so each store's map gets its own.
struct StoreHash {
  using is_transparent = void;
  StoreHash() noexcept : secret(store_secret()) {}
  std::size_t operator()(std::string_view key) const noexcept {
    return kavex::detail::hash_bytes(key.data(), key.size(), secret);
  }
  kavex::detail::HashSecret secret;
};

using EntryMap = std::unordered_map<std::string, Entry, StoreHash, std::equal_to<>>;

// The Python object holds the store itself: a default-constructed map
// allocates nothing and cannot fail, so create<Store> builds it in place.
struct Store {
  // Run by dealloc<Store> before the destructor (see finish_dealloc).
  void release_references() {
    for (auto& [key, entry] : entries) entry.value.reset();
  }

  RwLock lock;
  EntryMap entries;
};

using SharedGuard = std::shared_lock<RwLock>;
using ExclusiveGuard = std::unique_lock<RwLock>;

template <class Guard>
Guard take(RwLock& lock) {
  Guard guard(lock, std::defer_lock);
  lock_releasing_gil(guard);
  return guard;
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
  std::string_view key = parse_str(sig, args, nargs, kwnames);
  auto store_guard = take<SharedGuard>(store.lock);
  auto it = store.entries.find(key);
  if (it == store.entries.end()) return none();
  Entry& entry = it->second;
  auto entry_guard = take<SharedGuard>(entry.lock);
  return entry.value;
}

// Stores `value` under `key` and returns the value it replaces (null when the
// key is new), for the caller to release once the locks are let go.
Ref store_value(Store& store, std::string_view key, Ref value) {
  {
    auto store_guard = take<SharedGuard>(store.lock);
    auto it = store.entries.find(key);
    if (it != store.entries.end()) {
      Entry& entry = it->second;
      auto entry_guard = take<ExclusiveGuard>(entry.lock);
      entry.version.fetch_add(1, std::memory_order_relaxed);
      return std::exchange(entry.value, std::move(value));
    }
  }
  // Absent: look again under the exclusive lock, since another writer may
  // have created the key in between; its version then counts this write.
  auto store_guard = take<ExclusiveGuard>(store.lock);
  auto it = store.entries.find(key);
  if (it == store.entries.end()) {
    store.entries.try_emplace(std::string(key), std::move(value));
    return Ref();
  }
  Entry& entry = it->second;  // the exclusive store lock excludes entry-lock holders
  entry.version.fetch_add(1, std::memory_order_relaxed);
  return std::exchange(entry.value, std::move(value));
}

Ref write(PyObject*, Store& store, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<2> sig{"write", {"key", "val"}, 2};
  auto a = parse(sig, args, nargs, kwnames);
  std::string_view key = arg_str(a[0], "key");
  store_value(store, key, Ref::borrow(a[1])).reset();
  return none();
}

Ref get_version(PyObject*, Store& store, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"get_version", {"key"}, 1};
  std::string_view key = parse_str(sig, args, nargs, kwnames);
  std::uint64_t version;
  {
    auto store_guard = take<SharedGuard>(store.lock);
    auto it = store.entries.find(key);
    if (it == store.entries.end()) return none();
    version = it->second.version.load(std::memory_order_relaxed);
  }
  return to_py_u64(version);
}

Ref contains(PyObject*, Store& store, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"contains", {"key"}, 1};
  std::string_view key = parse_str(sig, args, nargs, kwnames);
  auto store_guard = take<SharedGuard>(store.lock);
  return boolean(store.entries.find(key) != store.entries.end());
}

Ref keys(PyObject*, Store& store) {
  std::vector<std::string> copied;
  {
    auto store_guard = take<SharedGuard>(store.lock);
    copied.reserve(store.entries.size());
    for (const auto& [key, entry] : store.entries) copied.push_back(key);
  }
  return list_of(copied, [](const std::string& key) { return to_py(key); });
}

Ref remove(PyObject*, Store& store, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"remove", {"key"}, 1};
  std::string_view key = parse_str(sig, args, nargs, kwnames);
  EntryMap::node_type removed;
  {
    auto store_guard = take<ExclusiveGuard>(store.lock);
    auto it = store.entries.find(key);
    if (it == store.entries.end()) return boolean(false);
    removed = store.entries.extract(it);
  }
  removed.mapped().value.reset();
  return boolean(true);
}

int supervisor_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  for (auto& [key, entry] : payload<Store>(self).entries) Py_VISIT(entry.value.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int supervisor_clear(PyObject* self) {
  // Values are released after the map is emptied: their finalisers see an
  // empty store.
  EntryMap& entries = payload<Store>(self).entries;
  EntryMap doomed(0, entries.hash_function());
  doomed.swap(entries);
  for (auto& [key, entry] : doomed) entry.value.reset();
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
