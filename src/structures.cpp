#include "structures.hpp"

#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/timestamp.hpp"
#include "engine.hpp"
#include "proxy.hpp"
#include "signals.hpp"
#include "py/convert.hpp"
#include "py/names.hpp"
#include "py/stdlib.hpp"
#include "py/text.hpp"
#include "py/type_builder.hpp"

namespace kavex {

void release_references(MessageList& list) {
  std::vector<OutboxMessage> gone = list.take_all();  // taken under the list's mutex, released after it
  py::release_each(gone);
}

template <>
inline constexpr bool py::holds_no_python_references<LogEntry> = true;

namespace {

using namespace py;

// ---------------------------------------------------------------------------
// Helpers shared by the State operations.

// An exact `str` object for a key (subclass instances are copied, so the
// dicts we hand out never carry a subclass's own hashing or equality), with
// its UTF-8 form cached: a zone map reads it while it runs (ZoneEntry). The
// caller has read `key`'s own UTF-8 form already.
Ref exact_key(PyObject* key, std::string_view text) {
  if (PyUnicode_CheckExact(key)) return Ref::borrow(key);
  Ref copy = to_py(text);
  arg_str(copy.get(), "key");
  return copy;
}

// Whether the cycle collector may track `o` (a type without the collector
// flag never can; one with it may, now or later).
bool collectable(PyObject* o) noexcept { return PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_HAVE_GC; }

// Writes `value` under `key` (a str whose text is `text`) into `zone`,
// recording `version` for the key and, when `nested` and the value is a dict,
// for "outer.inner" for each of its keys. No Python code runs: a value the
// write replaces goes to `displaced` when given, else it is released.
void write_entry(StateValue& s, Zone zone, PyObject* key, std::string_view text, PyObject* value,
                 std::uint64_t version, bool nested, const char* argname, std::string& composite,
                 Ref* displaced = nullptr) {
  if (nested && PyDict_Check(value)) {
    PyObject *inner = nullptr, *unused = nullptr;
    Py_ssize_t inner_pos = 0;
    while (PyDict_Next(value, &inner_pos, &inner, &unused)) {
      std::string_view inner_text = arg_str(inner, argname);
      composite.assign(text);
      composite += '.';
      composite += inner_text;
      s.nested.set(composite, version);
    }
  }
  bool replaced_collectable = false;
  (s.*zone).set_with(text, [&](const ZoneEntry* current) {
    if (current == nullptr) return ZoneEntry{exact_key(key, text), Ref::borrow(value), version};
    replaced_collectable = collectable(current->value.get());
    if (displaced) *displaced = current->value;
    return ZoneEntry{current->key, Ref::borrow(value), version};
  });
  s.collectable += collectable(value);
  s.collectable -= replaced_collectable;
}

// Writes every (key, value) of `dict` into `zone` (see write_entry).
void write_zone(StateValue& s, Zone zone, PyObject* dict, std::uint64_t version, bool nested, const char* argname) {
  arg_dict(dict, argname);
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  std::string composite;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    write_entry(s, zone, key, arg_str(key, argname), value, version, nested, argname, composite);
  }
}

void write_zone(StateValue& s, Zone zone, const ZoneChanges& changes, std::uint64_t version, const char* argname) {
  if (changes.dict) {
    if (!absent(changes.dict)) write_zone(s, zone, changes.dict, version, true, argname);
    return;
  }
  std::string composite;
  for (const ZoneWrite& w : changes.writes) {
    write_entry(s, zone, w.key.get(), arg_str(w.key.get(), argname), w.value.get(), version, true, argname,
                composite);
  }
}

void log_meta_entry(const StateValue& s, std::string_view key, std::string_view message) {
  s.lineage.meta_log().append(key, message, unix_now());
}

// str(value) for a signal; a failing str() is reported through the
// unraisable hook and replaced by a placeholder text, unless it failed with
// something other than an ordinary error (Ctrl-C), which propagates. The
// text is stored and sent as UTF-8: one without a UTF-8 form raises.
std::string signal_text(PyObject* value) {
  Ref text = Ref::steal(PyObject_Str(value));
  if (text) return std::string(arg_str(text.get(), "signal"));
  pass_on_non_ordinary_error();
  PyErr_WriteUnraisable(value);
  std::optional<std::string> name = try_type_name(value);
  return name ? "<unprintable " + *name + " object>" : "<unprintable object>";
}

// The signals of one `signal` argument as texts, ready to be published.
struct SignalTexts {
  struct Entry {
    std::string key;
    std::string text;
  };
  std::vector<Entry> entries;
  // The first object of the wrong type (a list item that is not a dict, a key
  // that is not a str). It ends the walk; the pairs before it are published
  // all the same, then the update fails.
  Ref wrong;
  const char* expected = nullptr;

  void stop(PyObject* o, const char* type) {
    wrong = Ref::borrow(o);
    expected = type;
  }

  // Adds the pairs of one signal dict, in the dict's order; false when the
  // walk stopped. The dict is walked over a snapshot of its items, since
  // str() runs Python code that may change it.
  bool add(PyObject* dict) {
    Ref items = Ref::check(PyDict_Items(dict));
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      PyObject* key = PyTuple_GetItem(pair, 0);
      if (!PyUnicode_Check(key)) {
        stop(key, "str");
        return false;
      }
      std::string key_text(arg_str(key, "signal"));
      entries.push_back({std::move(key_text), signal_text(PyTuple_GetItem(pair, 1))});
    }
    return true;
  }
};

// Whether str() of a signal value is computed without running Python code,
// and without failing: an exact str, None, a bool, or an int that fits 64
// bits (a larger one may exceed the interpreter's digit limit).
bool plain_signal_value(PyObject* value) noexcept {
  if (PyUnicode_CheckExact(value) || value == Py_None || value == Py_True || value == Py_False) return true;
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(value, &overflow);
  return overflow == 0;  // never fails on an exact int
}

// str(value) of a plain signal value (see plain_signal_value).
std::string plain_signal_text(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return std::string(arg_str(value, "signal"));
  if (value == Py_None) return "None";
  if (value == Py_True) return "True";
  if (value == Py_False) return "False";
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
}

// The common case of a signal argument, done without the snapshot the
// general walk takes: a dict of str keys and plain values, with nobody
// listening on the hub. No Python code runs, so nobody can subscribe
// meanwhile, and nothing is published: the pairs go straight into
// `signals` (a failure discards the new state, and them with it). False,
// with nothing done, when the argument is not such a case.
bool write_plain_signals(SignalZone& signals, const SignalSender& hub, PyObject* signal) {
  if (!PyDict_Check(signal) || hub.has_receivers()) return false;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(signal, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !plain_signal_value(value)) return false;
  }
  pos = 0;
  while (PyDict_Next(signal, &pos, &key, &value)) {
    signals.set(arg_str(key, "signal"), plain_signal_text(value));
  }
  return true;
}

// Records the signals of the `signal` argument (a dict, or a list of dicts;
// any other object is ignored) in `signals`, publishing "key:text" for each
// on the lineage's hub first. Every text is converted before anything is
// published: a key or value without a UTF-8 form (or Ctrl-C in a value's
// __str__) fails the update with nothing sent.
void write_signal_argument(SignalZone& signals, const SignalSender& hub, PyObject* signal) {
  if (write_plain_signals(signals, hub, signal)) return;
  SignalTexts texts;
  if (PyDict_Check(signal)) {
    texts.add(signal);
  } else if (PyList_Check(signal)) {
    Ref items = Ref::check(PyList_GetSlice(signal, 0, PyList_Size(signal)));
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GetItem(items.get(), i);
      if (!PyDict_Check(item)) {
        texts.stop(item, "dict");
        break;
      }
      if (!texts.add(item)) break;
    }
  }
  // Having no subscribers is not an error; without any, no message is built.
  const bool listened = hub.has_receivers();
  for (SignalTexts::Entry& entry : texts.entries) {
    if (listened) hub.publish(entry.key + ":" + entry.text);
    signals.set(entry.key, std::move(entry.text));
  }
  if (texts.wrong) raise_arg_type("signal", texts.expected, texts.wrong.get());
}

// The version after `version`. Versions never wrap: a successor of the last
// one would compare equal to (or below) versions already handed out, and a
// stale compare-and-swap would then be taken for a current one.
std::uint64_t next_version(std::uint64_t version) {
  if (version == std::numeric_limits<std::uint64_t>::max()) {
    raise(PyExc_OverflowError, "state version " + std::to_string(version) + " is the last one and cannot be advanced");
  }
  return version + 1;
}

// "State updated to version N" without a heap allocation.
std::string_view update_message(char (&buffer)[64], std::uint64_t version) {
  static constexpr std::string_view prefix = "State updated to version ";
  prefix.copy(buffer, prefix.size());
  auto end = std::to_chars(buffer + prefix.size(), buffer + sizeof buffer, version).ptr;
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

// ---------------------------------------------------------------------------
// State

// A State is tracked by the cycle collector only while it holds collectable
// values, as the interpreter does with tuples of atomic values: without any
// it cannot be part of a cycle, and collections need not look at it.
void track_if_collectable(PyObject* state) noexcept {
  const bool wanted = payload<StateValue>(state).collectable != 0;
  if (wanted == static_cast<bool>(PyObject_GC_IsTracked(state))) return;
  if (wanted) {
    PyObject_GC_Track(state);
  } else {
    PyObject_GC_UnTrack(state);
  }
}

// Whether the running collection is a young one, as the collector's
// callbacks announce it (see watch_young_collections): one of a generation
// below `first_old_generation`.
bool young_collection = false;
long first_old_generation = 1;

// The entry of gc.callbacks that sets `young_collection`, and that list (the
// collector's own, which lives as long as the interpreter). Code may remove
// the entry (gc.callbacks.clear()); the flag is then stale, possibly stuck
// in the middle of a young collection whose end was never announced.
PyObject* collection_hook = nullptr;
PyObject* collection_callbacks = nullptr;
// Set by a traversal that found the entry gone; the next state made or
// advanced puts it back.
bool hook_missing = false;

// Whether the entry is still in gc.callbacks. Compares addresses only, so it
// runs no Python code, as a traversal must not.
bool hook_registered() noexcept {
  if (collection_callbacks == nullptr) return false;
  const Py_ssize_t n = PyList_Size(collection_callbacks);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GetItem(collection_callbacks, i) == collection_hook) return true;
  }
  return false;
}

// Puts the entry back, first, when a traversal found it gone: until then
// every collection walks the states it examines, young ones included.
void keep_collection_hook() {
  if (!hook_missing || collection_callbacks == nullptr) [[likely]] return;
  if (!hook_registered()) check(PyList_Insert(collection_callbacks, 0, collection_hook));
  hook_missing = false;
}

Ref new_state(StateValue value) {
  keep_collection_hook();
  Ref state = create<StateValue>(state_type(), std::move(value));
  track_if_collectable(state.get());
  return state;
}

// Reports the zone values this State keeps alive on its own. A node of a
// zone map shared with another version (or a map copy still being built)
// is reported by none of them: each reference is visited once at most, and
// one the collector does not see only makes it keep objects alive.
//
// Young collections are not told about the zones at all. A state made by an
// update owns its whole map alone as soon as its predecessor is released,
// and it is young: walking the map there would make every young collection
// cost O(state size), where the interpreter's own containers cost O(new
// objects). Cycles through a state are then reclaimed by the next full
// collection, which walks it; the interpreter starts one once the objects
// that survived younger collections have grown by a quarter.
//
// Without the callback entry the flag cannot be trusted: the state is
// walked (a cycle through it is never missed), and the entry goes back in
// when the next state is made, so young collections are cheap again.
int state_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  const bool registered = hook_registered();
  if (!registered) hook_missing = true;
  if (!young_collection || !registered) {
    const StateValue& s = payload<StateValue>(self);
    auto visit_value = [&](const ZoneEntry& e) {
      Py_VISIT(e.value.get());
      return 0;
    };
    if (const int r = s.data.for_each_owned(visit_value)) return r;
    if (const int r = s.heavy.for_each_owned(visit_value)) return r;
  }
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

// gc.callbacks entry: callback(phase, info) at the start and the stop of
// every collection. Runs no Python code and raises nothing.
PyObject* note_collection(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  young_collection = false;
  if (nargs == 2 && PyUnicode_Check(args[0]) && PyDict_Check(args[1]) &&
      PyUnicode_CompareWithASCIIString(args[0], "start") == 0) {
    PyObject* generation = PyDict_GetItemString(args[1], "generation");  // borrowed; never raises
    young_collection =
        generation != nullptr && PyLong_Check(generation) && PyLong_AsLong(generation) < first_old_generation;
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

PyMethodDef note_collection_def = {
    "_note_collection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&note_collection)),
    METH_FASTCALL, "_note_collection(phase, info)\n--\n\nTells states which generation a collection examines."};

// Breaks a cycle through a State that is garbage: its zones are emptied.
int state_clear(PyObject* self) {
  StateValue& s = payload<StateValue>(self);
  s.collectable = 0;
  s.release_references();
  return 0;
}

PyObject* state_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<5> sig{"State", {"data", "heavy", "signal", "version", "meta_capacity"}};
    auto a = parse(sig, args, kwargs);
    const std::uint64_t version = a[3] ? arg_int<std::uint64_t>(a[3], "version") : 1;
    const std::size_t capacity = a[4] ? arg_int<std::size_t>(a[4], "meta_capacity") : 1000;
    // The `signal` argument is accepted and not read: a new state's signal
    // zone is always empty.
    StateValue s{
        .data = {},
        .heavy = {},
        .nested = {},
        .lineage = Lineage(std::make_shared<EventRing>(capacity), SignalSender(kHubCapacity)),
        .signals = {},
        .version = version,
    };
    if (!absent(a[0])) write_zone(s, kDataZone, a[0], s.version, false, "data");
    if (!absent(a[1])) write_zone(s, kHeavyZone, a[1], s.version, false, "heavy");
    return new_state(std::move(s));
  });
}

Ref state_update(PyObject*, StateValue& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<3> sig{"update", {"data", "heavy", "signal"}};
  auto a = parse(sig, args, nargs, kwnames);
  return update_state(self, a[0], a[1], a[2]);
}

Ref state_log_meta(PyObject*, StateValue& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<2> sig{"log_meta", {"key", "message"}, 2};
  auto a = parse(sig, args, nargs, kwnames);
  log_meta_entry(self, arg_str(a[0], "key"), arg_str(a[1], "message"));
  return none();
}

Ref meta_logs(PyObject*, StateValue& self) {
  return log_entries(self.lineage.meta_log(), meta_log_entry_type());
}

Ref state_restrict_view(PyObject*, StateValue& self) {
  StateValue view = self;
  view.blank = false;
  // The same log, and a hub not connected to this lineage's.
  view.lineage = Lineage(self.lineage.shared_meta_log(), SignalSender(kHubCapacity));
  return new_state(std::move(view));
}

}  // namespace

Ref zone_dict(const StateValue& state, Zone zone) {
  Ref dict = Ref::check(PyDict_New());
  (state.*zone).for_each_value([&](const ZoneEntry& e) {
    check(PyDict_SetItem(dict.get(), e.key.get(), e.value.get()));
  });
  return dict;
}

namespace {

Ref state_get_version(PyObject*, StateValue& self) { return to_py_u64(self.version); }
Ref state_get_signal(PyObject*, StateValue& self) { return make_signal_hub(self.lineage.hub()); }

// A proxy over the data entry `key` (path `key`, no transaction), or None.
Ref zone_proxy(const StateValue& self, const char* key, bool read_only) {
  const ZoneEntry* entry = self.data.find(key);
  if (entry == nullptr) return none();
  return make_proxy(entry->value, key, read_only, Ref());
}

Ref state_get_domain(PyObject*, StateValue& self) { return zone_proxy(self, "domain", true); }
Ref state_get_global(PyObject*, StateValue& self) { return zone_proxy(self, "global", true); }

Ref state_domain_proxy(PyObject*, StateValue& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"domain_proxy", {"read_only"}};
  auto a = parse(sig, args, nargs, kwnames);
  return zone_proxy(self, "domain", optional_arg(a[0], "read_only", arg_bool).value_or(false));
}
Ref state_get_data(PyObject*, StateValue& self) { return make_frozen_dict(zone_dict(self, kDataZone)); }
Ref state_get_heavy(PyObject*, StateValue& self) { return make_frozen_dict(zone_dict(self, kHeavyZone)); }

Ref state_get_signals(PyObject*, StateValue& self) {
  Ref dict = Ref::check(PyDict_New());
  self.signals.for_each([&](const std::string& key, const std::string& text) {
    Ref k = to_py(key), v = to_py(text);
    check(PyDict_SetItem(dict.get(), k.get(), v.get()));
  });
  return make_frozen_dict(std::move(dict));
}

int state_setattro(PyObject*, PyObject* name, PyObject* value) {
  return guard_status([&] {
    if (value == nullptr) raise_cannot_delete_attribute();
    arg_str_object(name, "name");
    raise(exc::context_error(), "State is Immutable. Use .update() to create a new version.");
  });
}

// Pickling and copying (with the pickling block below).
struct Frozen;
PyObject* state_restore(PyObject*, PyObject*);
Ref state_reduce(PyObject*, StateValue& self);
Ref state_setstate(PyObject* self, StateValue& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref state_copy(PyObject* self, StateValue&);
Ref frozen_reduce(PyObject*, Frozen& self);
Ref frozen_copy(PyObject* self, Frozen&);

PyMethodDef state_methods[] = {
    method<StateValue, state_update>("update", "update($self, data=None, heavy=None, signal=None)\n--\n\n"),
    method<StateValue, state_log_meta>("log_meta",
                                       "log_meta($self, key, message)\n--\n\n"
                                       "Log a system event to the Meta Zone Ring Buffer."),
    method_noargs<StateValue, meta_logs>("get_meta_logs",
                                         "get_meta_logs($self)\n--\n\n"
                                         "Retrieve persistent meta logs (shared across state versions)."),
    method_noargs<StateValue, state_restrict_view>("restrict_view", "restrict_view($self)\n--\n\n"),
    method<StateValue, state_domain_proxy>("domain_proxy",
                                           "domain_proxy($self, read_only=None)\n--\n\n"
                                           "v3.1: Returns domain wrapped in SupervisorProxy (preserves PyObject idiomatics)"),
    method_noargs<StateValue, state_reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    method<StateValue, state_setstate>("__setstate__", "__setstate__($self, state)\n--\n\n"),
    method_noargs<StateValue, state_copy>("__copy__", "__copy__($self)\n--\n\n"),
    {"_restore", &state_restore, METH_NOARGS | METH_CLASS, "_restore($cls)\n--\n\nA blank state for __setstate__."},
    {},
};

PyGetSetDef state_getset[] = {
    readonly<StateValue, state_get_version>("version"),
    readonly<StateValue, state_get_data>("data"),
    readonly<StateValue, state_get_heavy>("heavy"),
    readonly<StateValue, state_get_signals>("signals"),
    readonly<StateValue, state_get_signal>("signal"),
    readonly<StateValue, state_get_domain>("domain"),
    readonly<StateValue, state_get_global>("global"),
    readonly<StateValue, meta_logs>("meta"),
    {},
};

// ---------------------------------------------------------------------------
// FrozenDict: a read-only face over a dict it does not copy.

struct Frozen {
  Ref dict;

  void release_references() { dict.reset(); }
};

PyObject* frozen_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<1> sig{"FrozenDict", {"data"}, 1};
    auto a = parse(sig, args, kwargs);
    return make_frozen_dict(Ref::borrow(arg_dict(a[0], "data")));
  });
}

// The stored value or null (no exception) when the key is absent.
PyObject* frozen_lookup(const Frozen& f, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(f.dict.get(), key);
  if (value == nullptr && PyErr_Occurred()) throw ErrorAlreadySet{};
  return value;
}

Ref frozen_get(PyObject*, Frozen& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<2> sig{"get", {"key", "default"}, 1};
  auto a = parse(sig, args, nargs, kwnames);
  if (PyObject* value = frozen_lookup(self, a[0])) return Ref::borrow(value);
  return a[1] ? Ref::borrow(a[1]) : none();
}

Ref frozen_keys(PyObject*, Frozen& self) { return Ref::check(PyDict_Keys(self.dict.get())); }
Ref frozen_values(PyObject*, Frozen& self) { return Ref::check(PyDict_Values(self.dict.get())); }
Ref frozen_items(PyObject*, Frozen& self) { return Ref::check(PyDict_Items(self.dict.get())); }
Ref frozen_to_dict(PyObject*, Frozen& self) { return self.dict; }

Ref frozen_deepcopy(PyObject*, Frozen& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"__deepcopy__", {"memo"}, 1};
  auto a = parse(sig, args, nargs, kwnames);
  Ref copy = deepcopy(self.dict.get(), a[0]);
  arg_dict(copy.get(), "data");
  return make_frozen_dict(std::move(copy));
}

PyObject* frozen_subscript(PyObject* self, PyObject* key) {
  return guard([&] {
    if (PyObject* value = frozen_lookup(payload<Frozen>(self), key)) return Ref::borrow(value);
    raise(PyExc_KeyError, "Key not found");
  });
}

int frozen_ass_subscript(PyObject*, PyObject*, PyObject* value) {
  return guard_status([&] {
    if (value == nullptr) raise_cannot_delete_item();
    raise(exc::context_error(), "Context is Immutable. Use .update()");
  });
}

// Normal attribute lookup first (methods win over keys of the same name),
// then the wrapped dict's keys.
PyObject* frozen_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return guard([&] {
    PyObject* value = PyDict_GetItemWithError(payload<Frozen>(self).dict.get(), name);
    if (value == nullptr) {
      PyErr_Clear();
      raise(PyExc_AttributeError, "Attribute not found");
    }
    return Ref::borrow(value);
  });
}

Ref frozen_str(PyObject*, Frozen& self) { return Ref::check(PyUnicode_FromFormat("FrozenDict(%S)", self.dict.get())); }

int frozen_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(payload<Frozen>(self).dict.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int frozen_clear(PyObject* self) {
  payload<Frozen>(self).dict.reset();
  return 0;
}

PyMethodDef frozen_methods[] = {
    method<Frozen, frozen_get>("get", "get($self, key, default=None)\n--\n\n"),
    method_noargs<Frozen, frozen_keys>("keys", "keys($self)\n--\n\n"),
    method_noargs<Frozen, frozen_values>("values", "values($self)\n--\n\n"),
    method_noargs<Frozen, frozen_items>("items", "items($self)\n--\n\n"),
    method_noargs<Frozen, frozen_to_dict>("to_dict", "to_dict($self)\n--\n\n"),
    method<Frozen, frozen_deepcopy>("__deepcopy__", "__deepcopy__($self, memo)\n--\n\n"),
    method_noargs<Frozen, frozen_reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    method_noargs<Frozen, frozen_copy>("__copy__", "__copy__($self)\n--\n\n"),
    {},
};

// ---------------------------------------------------------------------------
// MetaLogEntry

Ref entry_key(PyObject*, LogEntry& e) { return to_py(e.key); }
Ref entry_message(PyObject*, LogEntry& e) { return to_py(e.message); }
Ref entry_timestamp(PyObject*, LogEntry& e) { return to_py_double(e.timestamp); }

Ref entry_repr(PyObject*, LogEntry& e) {
  return to_py("MetaLogEntry(time=" + format_timestamp(e.timestamp) + ", key=" + e.key + ", msg=" + e.message + ")");
}

PyGetSetDef log_entry_getset[] = {
    readonly<LogEntry, entry_key>("key"),
    readonly<LogEntry, entry_message>("message"),
    readonly<LogEntry, entry_timestamp>("timestamp"),
    {},
};

// ---------------------------------------------------------------------------
// OutboxMsg and Outbox

PyObject* msg_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<2> sig{"OutboxMsg", {"topic", "payload"}, 2};
    auto a = parse(sig, args, kwargs);
    return make_outbox_msg(OutboxMessage{std::string(arg_str(a[0], "topic")), Ref::borrow(a[1])});
  });
}

Ref msg_topic(PyObject*, OutboxMessage& m) { return to_py(m.topic); }
Ref msg_payload(PyObject*, OutboxMessage& m) { return m.payload; }

int msg_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(payload<OutboxMessage>(self).payload.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int msg_clear(PyObject* self) {
  payload<OutboxMessage>(self).payload.reset();
  return 0;
}

PyGetSetDef msg_getset[] = {
    readonly<OutboxMessage, msg_topic>("topic"),
    readonly<OutboxMessage, msg_payload>("payload"),
    {},
};

// The message list object behind every holder's MessageListRef.
int list_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  const int r = payload<MessageList>(self).visit([&](const OutboxMessage& m) {
    Py_VISIT(m.payload.get());
    return 0;
  });
  if (r) return r;
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

// Empties a list that is part of a garbage cycle; the messages die after
// the list's mutex is released.
int list_clear(PyObject* self) {
  release_references(payload<MessageList>(self));
  return 0;
}

PyObject* message_list_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.MessageList",
      .doc = "The message list shared by an outbox's holders",
      .basicsize = static_cast<int>(sizeof(Instance<MessageList>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .slots = {{Py_tp_traverse, reinterpret_cast<void*>(&list_traverse)},
                {Py_tp_clear, reinterpret_cast<void*>(&list_clear)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<MessageList>)}},
      .constructible = false,
  });
}

using OutboxValue = ListFront;

PyObject* outbox_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<0> sig{"Outbox", {}};
    parse(sig, args, kwargs);
    return make_outbox(MessageListRef::create());
  });
}

Ref outbox_add(PyObject*, OutboxValue& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_outbox_msg(*self.list, args, nargs, kwnames);
}

Ref outbox_messages(PyObject*, OutboxValue& self) { return list_of(self.list->snapshot(), make_outbox_msg); }

PyMethodDef outbox_methods[] = {
    method<OutboxValue, outbox_add>("add", "add($self, msg)\n--\n\n"),
    {},
};

PyGetSetDef outbox_getset[] = {
    readonly<OutboxValue, outbox_messages>("messages"),
    {},
};

// ---------------------------------------------------------------------------
// Pickling and copying: State, FrozenDict and OutboxMsg travel between
// processes as plain data.
//
// A FrozenDict pickles as FrozenDict(dict) and an OutboxMsg as
// OutboxMsg(topic, payload). A State pickles as State._restore(), which makes
// a blank state, followed by blank.__setstate__(fields), fields being a dict
// of plain values:
//
//   "version"         the state's version
//   "meta_capacity"   the capacity of its meta log
//   "data", "heavy"   {key: (value, version at which the key was written)}
//   "nested"          {"outer.inner": version}, the inner keys of dict values
//   "signals"         {key: text}, this version's signals
//
// Filling the blank after it exists lets a value refer back to its own state:
// the pickler and copy.deepcopy both memoise the blank before they turn to
// the fields. copy.deepcopy therefore needs nothing of its own; it rebuilds a
// state from the same reduction, deep-copying the fields through its memo,
// so a value held by both zones stays one value. A rebuilt state starts a
// lineage of its own, with a new, empty meta log and a new hub: both belong
// to one live lineage in one process.
//
// __setstate__ fills a blank only, and checks every field before it changes
// anything: a damaged or forged payload raises and leaves the blank blank.

// The meta log of every blank state (and of the states made from one): it
// keeps nothing.
const std::shared_ptr<EventRing>& blank_meta_log() {
  static const std::shared_ptr<EventRing> log = std::make_shared<EventRing>(0);
  return log;
}

// The first state of a lineage: empty zones, a new meta log and a hub.
StateValue lineage_start(std::uint64_t version, std::shared_ptr<EventRing> meta_log,
                         SignalSender hub = SignalSender(kHubCapacity)) {
  return StateValue{
      .data = {},
      .heavy = {},
      .nested = {},
      .lineage = Lineage(std::move(meta_log), std::move(hub)),
      .signals = {},
      .version = version,
  };
}

// State._restore(): a blank state, version 0 and empty, for __setstate__.
PyObject* state_restore(PyObject*, PyObject*) {
  return guard([] {
    StateValue blank = lineage_start(0, blank_meta_log());
    blank.blank = true;
    return new_state(std::move(blank));
  });
}

// {key: (value, version)} for the entries of a zone.
Ref zone_fields(const ZoneMap& zone) {
  Ref dict = Ref::check(PyDict_New());
  zone.for_each_value([&](const ZoneEntry& e) {
    Ref version = to_py_u64(e.version);
    Ref entry = Ref::check(PyTuple_Pack(2, e.value.get(), version.get()));
    check(PyDict_SetItem(dict.get(), e.key.get(), entry.get()));
  });
  return dict;
}

Ref state_reduce(PyObject*, StateValue& self) {
  Ref nested = Ref::check(PyDict_New());
  self.nested.for_each([&](std::string_view name, std::uint64_t version) {
    Ref k = to_py(name), v = to_py_u64(version);
    check(PyDict_SetItem(nested.get(), k.get(), v.get()));
  });
  Ref signals = Ref::check(PyDict_New());
  self.signals.for_each([&](const std::string& key, const std::string& text) {
    Ref k = to_py(key), v = to_py(text);
    check(PyDict_SetItem(signals.get(), k.get(), v.get()));
  });
  Ref fields = Ref::check(PyDict_New());
  const std::pair<const char*, Ref> items[] = {
      {"version", to_py_u64(self.version)},
      {"meta_capacity", to_py_u64(self.lineage.meta_log().capacity())},
      {"data", zone_fields(self.data)},
      {"heavy", zone_fields(self.heavy)},
      {"nested", std::move(nested)},
      {"signals", std::move(signals)},
  };
  for (const auto& [name, value] : items) check(PyDict_SetItemString(fields.get(), name, value.get()));
  Ref restore = Ref::check(PyObject_GetAttrString(state_type(), "_restore"));
  return Ref::check(Py_BuildValue("(O()O)", restore.get(), fields.get()));
}

// Errors in pickled State fields.
[[noreturn]] void raise_bad_field(PyObject* type, const std::string& what) {
  raise(type, "pickled State: " + what);
}

// Where a field is, for a message: a text, or a function that makes one, so
// that the fields of a large state that pass cost no text at all.
template <class What>
std::string describe(const What& what) {
  if constexpr (std::is_invocable_v<const What&>) {
    return what();
  } else {
    return std::string(what);
  }
}

template <class What>
PyObject* field_of_type(PyObject* o, bool (*is)(PyObject*), const char* expected, const What& what) {
  if (!is(o)) raise_bad_field(PyExc_TypeError, describe(what) + " must be " + expected + ", not " + type_name(o));
  return o;
}

bool is_dict(PyObject* o) { return PyDict_Check(o); }
bool is_str(PyObject* o) { return PyUnicode_Check(o); }
bool is_int(PyObject* o) { return PyLong_Check(o); }
bool is_pair(PyObject* o) { return PyTuple_Check(o) && PyTuple_Size(o) == 2; }

// An int field from 0 to `max`; `max_text` names the bound.
template <class What>
std::uint64_t int_field(PyObject* o, std::uint64_t max, const What& what, const char* max_text = "") {
  field_of_type(o, is_int, "an int", what);
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > max) {
    PyErr_Clear();
    raise_bad_field(PyExc_ValueError, describe(what) + " must be from 0 to " + std::to_string(max) + max_text);
  }
  return v;
}

// Calls `visit(key, text, value)` for each item of a dict field, whose keys
// must be str.
template <class Visit>
void for_each_field_item(PyObject* dict, const char* what, Visit visit) {
  field_of_type(dict, is_dict, "a dict", what);
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    field_of_type(key, is_str, "a str", [&] { return std::string("a key of ") + what; });
    visit(key, arg_str(key, "key"), value);
  }
}

// A new state from pickled fields (see above), on `hub`.
StateValue restored_state(PyObject* fields, SignalSender hub) {
  static constexpr const char* kNames[] = {"version", "meta_capacity", "data", "heavy", "nested", "signals"};
  field_of_type(fields, is_dict, "a dict", "the fields");
  Ref f[std::size(kNames)];
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    f[i] = Ref::borrow(PyDict_GetItemString(fields, kNames[i]));
    if (!f[i]) raise_bad_field(PyExc_ValueError, std::string("missing field '") + kNames[i] + "'");
  }
  if (PyDict_Size(fields) != static_cast<Py_ssize_t>(std::size(kNames))) {
    raise_bad_field(PyExc_ValueError, "unexpected fields beside " + std::to_string(std::size(kNames)) + " known ones");
  }
  const std::uint64_t version = int_field(f[0].get(), std::numeric_limits<std::uint64_t>::max(), "'version'");
  const std::uint64_t capacity = int_field(f[1].get(), std::numeric_limits<std::size_t>::max(), "'meta_capacity'");
  StateValue s = lineage_start(version, std::make_shared<EventRing>(static_cast<std::size_t>(capacity)), std::move(hub));
  // A key's version is that of the update that wrote it: never above the
  // state's own (compare-and-swap would take it for a write still to come).
  constexpr const char* kBound = ", the state's version";
  std::string unused;
  for (auto [zone, index, name] : {std::tuple{kDataZone, 2u, "'data'"}, std::tuple{kHeavyZone, 3u, "'heavy'"}}) {
    for_each_field_item(f[index].get(), name, [&](PyObject* key, std::string_view text, PyObject* entry) {
      auto what = [&] { return std::string(name) + "['" + std::string(text) + "']"; };
      field_of_type(entry, is_pair, "a (value, version) tuple", what);
      const std::uint64_t v =
          int_field(PyTuple_GetItem(entry, 1), version, [&] { return "the version of " + what(); }, kBound);
      write_entry(s, zone, key, text, PyTuple_GetItem(entry, 0), v, false, "key", unused);
    });
  }
  for_each_field_item(f[4].get(), "'nested'", [&](PyObject*, std::string_view name, PyObject* v) {
    auto what = [&] { return "'nested'['" + std::string(name) + "']"; };
    if (name.find('.') == std::string_view::npos) raise_bad_field(PyExc_ValueError, what() + " is not an outer.inner name");
    s.nested.set(name, int_field(v, version, what, kBound));
  });
  for_each_field_item(f[5].get(), "'signals'", [&](PyObject*, std::string_view key, PyObject* text) {
    field_of_type(text, is_str, "a str", [&] { return "'signals'['" + std::string(key) + "']"; });
    s.signals.set(key, std::string(arg_str(text, "text")));
  });
  return s;
}

Ref state_setstate(PyObject* self, StateValue& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"__setstate__", {"state"}, 1};
  auto a = parse(sig, args, nargs, kwnames);
  if (!s.blank) {
    raise(exc::context_error(), "State is Immutable. Use .update() to create a new version.");
  }
  StateValue filled = restored_state(a[0], s.lineage.hub());
  s = std::move(filled);  // the blank held nothing to release
  track_if_collectable(self);
  return none();
}

// State and FrozenDict are immutable containers: a shallow copy is the object.
Ref same_object(PyObject* self) { return Ref::borrow(self); }
Ref state_copy(PyObject* self, StateValue&) { return same_object(self); }
Ref frozen_copy(PyObject* self, Frozen&) { return same_object(self); }

Ref frozen_reduce(PyObject*, Frozen& self) {
  return Ref::check(Py_BuildValue("(O(O))", frozen_dict_type(), self.dict.get()));
}

Ref msg_reduce(PyObject*, OutboxMessage& m) {
  Ref topic = to_py(m.topic);
  return Ref::check(Py_BuildValue("(O(OO))", outbox_msg_type(), topic.get(), m.payload.get()));
}

PyMethodDef msg_methods[] = {
    method_noargs<OutboxMessage, msg_reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    {},
};

// ---------------------------------------------------------------------------
// ProcessContext: state, process-local dict, outbox and optional transaction;
// attribute reads it does not answer fall through to the state.

struct ContextValue {
  Ref state;
  Ref local;
  MessageListRef outbox;
  Ref tx;  // null when there is none

  void release_references() {
    reset_all(state, local, tx);
    outbox.reset();
  }
};

PyObject* context_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<3> sig{"ProcessContext", {"state", "local", "tx"}, 2};
    auto a = parse(sig, args, kwargs);
    if (!is_state(a[0])) raise_arg_type("state", "State", a[0]);
    arg_dict(a[1], "local");
    Ref tx;
    if (!absent(a[2])) {
      if (!is_transaction(a[2])) raise_arg_type("tx", "Transaction", a[2]);
      tx = Ref::borrow(a[2]);
    }
    return make_process_context(Ref::borrow(a[0]), Ref::borrow(a[1]), std::move(tx));
  });
}

Ref context_state(PyObject*, ContextValue& c) { return c.state; }
Ref context_local(PyObject*, ContextValue& c) { return c.local; }
Ref context_tx(PyObject*, ContextValue& c) { return c.tx ? c.tx : none(); }
Ref context_outbox(PyObject*, ContextValue& c) { return make_outbox(c.outbox); }
Ref context_domain(PyObject*, ContextValue& c) { return Ref::check(PyObject_GetAttr(c.state.get(), names().domain.get())); }
Ref context_global(PyObject*, ContextValue& c) { return Ref::check(PyObject_GetAttr(c.state.get(), names().global.get())); }

PyObject* context_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return guard([&] {
    Ref value = Ref::steal(PyObject_GetAttr(payload<ContextValue>(self).state.get(), name));
    if (value) return value;
    pass_on_non_ordinary_error();
    PyErr_Clear();  // the state's own error is replaced by ours
    raise(PyExc_AttributeError, "'ProcessContext' object has no attribute '" + message_str(name) + "'");
  });
}

int context_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  ContextValue& c = payload<ContextValue>(self);
  Py_VISIT(c.state.get());
  Py_VISIT(c.local.get());
  Py_VISIT(c.tx.get());
  Py_VISIT(c.outbox.object());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int context_clear(PyObject* self) {
  ContextValue& c = payload<ContextValue>(self);
  release(c.state, c.local, c.tx);
  return 0;
}

PyGetSetDef context_getset[] = {
    readonly<ContextValue, context_state>("state"),
    readonly<ContextValue, context_local>("local"),
    readonly<ContextValue, context_tx>("tx"),
    readonly<ContextValue, context_outbox>("outbox"),
    readonly<ContextValue, context_domain>("domain_ctx"),
    readonly<ContextValue, context_global>("global_ctx"),
    {},
};

}  // namespace

// ---------------------------------------------------------------------------
// Types and the functions other modules use.

PyObject* state_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.State",
      .doc = "State(data=None, heavy=None, signal=None, version=1, meta_capacity=1000)\n--\n\n"
             "Kavex v3 Immutable State",
      .basicsize = static_cast<int>(sizeof(Instance<StateValue>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .methods = state_methods,
      .getset = state_getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&state_new)},
                {Py_tp_setattro, reinterpret_cast<void*>(&state_setattro)},
                {Py_tp_traverse, reinterpret_cast<void*>(&state_traverse)},
                {Py_tp_clear, reinterpret_cast<void*>(&state_clear)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<StateValue>)}},
  });
}

PyObject* frozen_dict_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.FrozenDict",
      .doc = "FrozenDict(data)\n--\n\n",
      .basicsize = static_cast<int>(sizeof(Instance<Frozen>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .methods = frozen_methods,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&frozen_new)},
                {Py_tp_getattro, reinterpret_cast<void*>(&frozen_getattro)},
                {Py_tp_str, reinterpret_cast<void*>(&unary<Frozen, frozen_str>)},
                {Py_mp_subscript, reinterpret_cast<void*>(&frozen_subscript)},
                {Py_mp_ass_subscript, reinterpret_cast<void*>(&frozen_ass_subscript)},
                {Py_tp_traverse, reinterpret_cast<void*>(&frozen_traverse)},
                {Py_tp_clear, reinterpret_cast<void*>(&frozen_clear)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Frozen>)}},
  });
}

PyObject* log_entry_type(PyObject*& slot, const char* name, int text_slot, void* text) {
  return lazy_type(slot, {
      .name = name,
      .basicsize = static_cast<int>(sizeof(Instance<LogEntry>)),
      .getset = log_entry_getset,
      .slots = {{text_slot, text}, {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<LogEntry>)}},
      .constructible = false,
  });
}

Ref log_entries(const EventRing& ring, PyObject* type) {
  return list_of(ring.snapshot(), [type](LogEntry& e) { return create<LogEntry>(type, std::move(e)); });
}

PyObject* meta_log_entry_type() {
  static PyObject* type = nullptr;
  return log_entry_type(type, "kavex_core.MetaLogEntry", Py_tp_repr,
                        reinterpret_cast<void*>(&unary<LogEntry, entry_repr>));
}

PyObject* outbox_msg_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.OutboxMsg",
      .doc = "OutboxMsg(topic, payload)\n--\n\n",
      .basicsize = static_cast<int>(sizeof(Instance<OutboxMessage>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .methods = msg_methods,
      .getset = msg_getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&msg_new)},
                {Py_tp_traverse, reinterpret_cast<void*>(&msg_traverse)},
                {Py_tp_clear, reinterpret_cast<void*>(&msg_clear)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<OutboxMessage>)}},
  });
}

PyObject* outbox_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.Outbox",
      .doc = "Outbox()\n--\n\n",
      .basicsize = static_cast<int>(sizeof(Instance<OutboxValue>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .methods = outbox_methods,
      .getset = outbox_getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&outbox_new)},
                {Py_tp_traverse, reinterpret_cast<void*>(&list_front_traverse)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<OutboxValue>)}},
  });
}

Ref update_state(const StateValue& self, ZoneChanges data, ZoneChanges heavy, PyObject* signal) {
  StateValue next{
      .data = self.data,
      .heavy = self.heavy,
      .nested = self.nested,
      .lineage = self.lineage,
      .signals = {},
      .version = next_version(self.version),
      .collectable = self.collectable,
  };
  // Logged before the arguments are examined: a failed update leaves it.
  char buffer[64];
  log_meta_entry(next, "state_update", update_message(buffer, next.version));
  write_zone(next, kDataZone, data, next.version, "data");
  write_zone(next, kHeavyZone, heavy, next.version, "heavy");
  if (!absent(signal)) write_signal_argument(next.signals, next.lineage.hub(), signal);
  return new_state(std::move(next));
}

bool advance_sole_state(PyObject* state, Zone zone, const ZoneWrite& write, const char* argname,
                        Ref& displaced) {
  if (PyDict_Check(write.value.get())) return false;
  StateValue& s = payload<StateValue>(state);
  const std::uint64_t version = next_version(s.version);
  keep_collection_hook();
  char buffer[64];
  log_meta_entry(s, "state_update", update_message(buffer, version));
  // One map write, with the strong guarantee: if it throws, the map is as it was.
  std::string unused;
  write_entry(s, zone, write.key.get(), arg_str(write.key.get(), argname), write.value.get(), version, false,
              argname, unused, &displaced);
  // Nothing below can fail. The new version has no signals of its own.
  s.version = version;
  s.signals = {};
  track_if_collectable(state);
  return true;
}

PyObject* process_context_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.ProcessContext",
      .doc = "ProcessContext(state, local, tx=None)\n--\n\nEphemeral Context passed to Process",
      .basicsize = static_cast<int>(sizeof(Instance<ContextValue>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .getset = context_getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&context_new)},
                {Py_tp_getattro, reinterpret_cast<void*>(&context_getattro)},
                {Py_tp_traverse, reinterpret_cast<void*>(&context_traverse)},
                {Py_tp_clear, reinterpret_cast<void*>(&context_clear)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<ContextValue>)}},
  });
}

Ref make_process_context(Ref state, Ref local, Ref tx) {
  return create<ContextValue>(process_context_type(),
                ContextValue{std::move(state), std::move(local), MessageListRef::create(), std::move(tx)});
}

void watch_young_collections() {
  // Up to 3.13 the collector has three generations, and only collections of
  // the third examine everything. A later collector may work otherwise:
  // there only its youngest generation is taken for young.
  Ref version = import_attr("sys", "version_info");
  Ref minor = Ref::check(PySequence_GetItem(version.get(), 1));
  first_old_generation = PyLong_AsLong(minor.get()) <= 13 ? 2 : 1;
  Ref callback = Ref::check(PyCFunction_NewEx(&note_collection_def, nullptr, nullptr));
  Ref callbacks = import_attr("gc", "callbacks");
  if (!PyList_Check(callbacks.get())) raise(PyExc_TypeError, "gc.callbacks is not a list");
  check(PyList_Append(callbacks.get(), callback.get()));
  // Kept for the life of the process, as the types are.
  collection_hook = callback.release();
  collection_callbacks = callbacks.release();
}

bool is_state(PyObject* o) { return reinterpret_cast<PyObject*>(Py_TYPE(o)) == state_type(); }

const StateValue& state_value(PyObject* state) noexcept { return payload<StateValue>(state); }

Ref make_frozen_dict(Ref dict) { return create<Frozen>(frozen_dict_type(), Frozen{std::move(dict)}); }

OutboxMessage arg_outbox_msg(PyObject* o, const char* name) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != outbox_msg_type()) raise_arg_type(name, "OutboxMsg", o);
  return payload<OutboxMessage>(o);
}

Ref add_outbox_msg(MessageList& list, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"add", {"msg"}, 1};
  auto a = parse(sig, args, nargs, kwnames);
  list.push_back(arg_outbox_msg(a[0], "msg"));
  return none();
}

Ref make_outbox_msg(const OutboxMessage& message) { return create<OutboxMessage>(outbox_msg_type(), OutboxMessage(message)); }

Ref make_outbox(MessageListRef list) { return create<OutboxValue>(outbox_type(), OutboxValue{std::move(list)}); }

int list_front_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(payload<ListFront>(self).list.object());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

MessageListRef MessageListRef::create() { return MessageListRef(py::create<MessageList>(message_list_type())); }

MessageList& MessageListRef::operator*() const noexcept { return payload<MessageList>(object_.get()); }

}  // namespace kavex
