#include "guards.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/context_zones.hpp"
#include "core/permissions.hpp"
#include "engine.hpp"
#include "proxy.hpp"
#include "py/borrow.hpp"
#include "py/convert.hpp"
#include "py/forward.hpp"
#include "py/names.hpp"
#include "py/text.hpp"
#include "py/type_builder.hpp"
#include "tracked.hpp"

namespace kavex {

namespace {

using namespace py;

// What a guard is built from; the guard adds its instance dict and borrow
// flag, which are created in place.
struct GuardInit {
  Ref target;
  Ref tx;
  std::shared_ptr<const DeclaredPaths> declared;
  std::string prefix;
  bool is_admin = false;
  bool strict_mode = false;
};

struct Guard {
  explicit Guard(GuardInit&& init) noexcept
      : target(std::move(init.target)),
        tx(std::move(init.tx)),
        declared(std::move(init.declared)),
        prefix(std::move(init.prefix)),
        is_admin(init.is_admin),
        strict_mode(init.strict_mode) {}

  InstanceDict dict;  // first: see dict_offset
  Ref target;         // null only after tp_clear
  Ref tx;             // a Transaction, or null: no wrapping, no logging
  Ref log;            // the `log` slot; null: nothing stored
  // Shared by the nested guards a read hands out: never changed once built.
  std::shared_ptr<const DeclaredPaths> declared;
  std::string prefix;  // byte form of the wrapped object's path
  bool is_admin = false;
  bool strict_mode = false;
  BorrowFlag borrow;
  // The exception arguments of the last refusal, `(message,)`, reused while
  // the same path is refused again: code that tries a forbidden read in a
  // loop and falls back pays for building the message once.
  struct {
    std::string path;
    Access access = Access::Read;
    Ref args;  // null: no refusal yet
  } mutable last_refusal;

  PyObject* wrapped() const noexcept { return target ? target.get() : Py_None; }
  void release_references() { reset_all(dict, target, tx, log, last_refusal.args); }
};

// The exact class, and every name in dir() of it: the class is immutable and
// its instances keep their own attributes in __dict__, so normal lookup finds
// a name on an exact guard only if it is here or in the instance's dict.
// Both are built by context_guard_type() before it hands out the class and
// never freed (static destructors run after the interpreter is gone).
PyObject* guard_type_slot = nullptr;
PyObject* class_names = nullptr;

// Drops the pending error of a read whose failure only means "not there";
// only ordinary errors do (Ctrl-C and the like propagate, and so does the
// RecursionError of a chain of wrappers too deep to read through).
void drop_ordinary_error() {
  pass_on_undroppable_error();
  PyErr_Clear();
}

// getattr(o, name), or null when that raises an ordinary error.
Ref optional_attr(PyObject* o, PyObject* name) {
  Ref value = forward::get_attr(o, name);
  if (!value) drop_ordinary_error();
  return value;
}

// ---------------------------------------------------------------------------
// Permissions and paths.

bool allowed(const Guard& g, std::string_view path, Access access) {
  return g.is_admin || g.declared->allows(path, access);
}

// The message of a refusal: "Illegal Read: 'path'" or "Illegal Write: 'path'".
Ref refusal_message(std::string_view path, Access access) {
  const std::string_view head = access == Access::Read ? "Illegal Read: '" : "Illegal Write: '";
  const std::size_t size = head.size() + path.size() + 1;
  char small[160];
  std::string large;
  char* out = small;
  if (size > sizeof small) {
    large.resize(size);
    out = large.data();
  }
  std::memcpy(out, head.data(), head.size());
  if (!path.empty()) std::memcpy(out + head.size(), path.data(), path.size());
  out[size - 1] = '\'';
  return message_object({out, size});
}

// Whether `path` may be accessed; false with PermissionError set when not.
// A refusal is an everyday outcome, so it travels as a null result rather
// than as a C++ exception, whose unwinding costs microseconds: the callers
// return null (or -1) with the error set, as the C API does.
[[nodiscard]] bool permitted(const Guard& g, std::string_view path, Access access) {
  if (allowed(g, path, access)) return true;
  auto& last = g.last_refusal;
  if (!last.args || last.access != access || last.path != path) {
    Ref message = refusal_message(path, access);
    Ref args = Ref::check(PyTuple_Pack(1, message.get()));
    last.args.reset();  // a tuple of a str: releasing it runs no Python code
    last.path.assign(path);
    last.access = access;
    last.args = std::move(args);
  }
  // A tuple value is taken as the exception's arguments as it is, sparing
  // the interpreter a new one per refusal.
  PyErr_SetObject(PyExc_PermissionError, last.args.get());
  return false;
}

// An int key that fits 64 bits (bool included) names an element:
// prefix[i]. Anything else is named by its text.
bool index_key(PyObject* key, std::int64_t& index) {
  if (!PyLong_Check(key)) return false;
  const long long value = PyLong_AsLongLong(key);
  if (value == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw ErrorAlreadySet{};
    PyErr_Clear();
    return false;
  }
  index = value;
  return true;
}

// The path of an item key: prefix[i] for an index, else the member form of
// the key's text (a str key names the attribute of that name). `text` keeps
// the key's text alive for the path.
void item_path(const Guard& g, PyObject* key, PathText& path, Ref& text) {
  std::int64_t index = 0;
  if (index_key(key, index)) return path.assign_index(g.prefix, index);
  text = PyUnicode_Check(key) ? Ref::borrow(key) : Ref::check(PyObject_Str(key));
  path.assign_member(g.prefix, KeyText(text.get()).view());
}

// In strict mode a guard may not read the control zones: raises
// PermissionError naming the first input in zone Signal or Meta. A declared
// input is a dotted path; its zone is that of its first step's prefix.
void check_input_zones(const DeclaredPaths& declared) {
  for (std::size_t i = 0; i < declared.input_count(); ++i) {
    const std::string_view input = declared.input(i);
    const ContextZone zone = resolve_zone(input);
    if (!is_control_zone(zone)) continue;
    std::string message = "SECURITY VIOLATION: Input '";
    message.append(input).append("' belongs to restricted Control Zone ").append(zone_name(zone)).append(".");
    raise_text(PyExc_PermissionError, message);
  }
}

// ---------------------------------------------------------------------------
// Wrapping values read through the guard.

// Exact built-in types whose instances are handed out as they are.
bool builtin_scalar(PyObject* value) noexcept {
  PyTypeObject* type = Py_TYPE(value);
  return value == Py_None || type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type ||
         type == &PyBool_Type;
}

// Scalars are recognised by their type's own name, which also covers the
// numeric types of array libraries.
bool scalar_type_name(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 16> scalars = {
      "int",   "str",   "bool",  "float",  "NoneType", "int8",    "int16",   "int32",
      "int64", "uint8", "uint16", "uint32", "uint64",  "float32", "float64", "bool_"};
  for (std::string_view s : scalars) {
    if (s == name) return true;
  }
  return false;
}

// The UTF-8 text of a type's __name__; empty when it has none (a name with
// lone surrogates matches no name the wrapping rule looks for).
std::string_view type_name_text(PyObject* name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : "";
  if (text == nullptr) {
    drop_ordinary_error();
    return {};
  }
  return {text, static_cast<std::size_t>(size)};
}

Ref new_guard(PyObject* type, GuardInit init) { return create<Guard>(type, std::move(init)); }

// The transaction's shadow copy of `value`. Copying walks into the value,
// which may be a chain of wrappers: one nesting level like every forward.
Ref shadow_copy(const Guard& g, PyObject* value) {
  return nested(" while copying a value read through a guard",
                [&] { return transaction_shadow(g.tx.get(), value, TxUse::Exclusive); });
}

// A read hands back `value` (read at `path`, which the read was allowed on)
// as this rule says, in order: scalars and callables as they are; anything
// as it is without a transaction; lists as a TrackedList (writable path) or
// FrozenList over a shadow copy; dicts as a SupervisorProxy over the dict
// itself; objects behind a proxy as a proxy over a shadow copy of them;
// everything else as a nested guard over a shadow copy.
//
// Kinds are told apart by the name of the value's own type, not by
// isinstance. The name admits the scalar types of array libraries ("int64",
// "float32", ...) without importing them, and it keeps subclasses of list
// and dict (ordered or default dicts, FrozenDict, lists with methods of
// their own) out of the list and dict rules: they are copied and guarded as
// objects, every access checked, instead of being handed out behind a list
// wrapper or a proxy that bypass or merely forward to their own methods.
// The flip side: a user class that is named "list" takes the list rule, and
// as its shadow copy is no list the read is refused with TypeError rather
// than wrapped as something it is not.
Ref apply_guard(const Guard& g, Ref value, std::string_view path) {
  // Without a transaction every branch hands the value back unchanged.
  if (!g.tx || builtin_scalar(value.get())) return value;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
  Ref type_name_object = Ref::check(PyObject_GetAttr(type, names().dunder_name.get()));
  const std::string_view name = type_name_text(type_name_object.get());
  if (scalar_type_name(name) || PyCallable_Check(value.get())) return value;

  // A proxy, writable (and reporting to the transaction) when the path is.
  auto proxy_over = [&](Ref target) {
    const bool writable = allowed(g, path, Access::Write);
    return make_proxy(std::move(target), key_object(path), !writable, writable ? g.tx : Ref());
  };
  if (name == "list") {
    Ref shadow = shadow_copy(g, value.get());
    const bool writable = allowed(g, path, Access::Write);
    if (!PyList_Check(shadow.get())) {
      raise(PyExc_TypeError, "the shadow copy of a list is not a list but " + type_name(shadow.get()));
    }
    if (writable) return make_tracked_list(std::move(shadow), g.tx, path);
    return make_frozen_list(std::move(shadow));
  }
  if (name == "dict") return proxy_over(std::move(value));  // the dict itself, no copy
  if (Ref inner = optional_attr(value.get(), names().supervisor_target.get())) {
    return proxy_over(shadow_copy(g, inner.get()));
  }
  Ref shadow = shadow_copy(g, value.get());
  return new_guard(guard_type_slot, GuardInit{.target = std::move(shadow),
                                          .tx = g.tx,
                                          .declared = g.declared,
                                          .prefix = std::string(path),
                                          .is_admin = g.is_admin,
                                          .strict_mode = g.strict_mode});
}

// ---------------------------------------------------------------------------
// Reads.

// g.name where normal lookup on the guard found nothing. A refusal and the
// target's own lookup error come back as null with the error set.
Ref read_attribute(Guard& g, PyObject* name) {
  SharedBorrow use(g.borrow);
  arg_str_object(name, "name");
  const KeyText text(name);
  if (text.view().starts_with('_')) {
    if (g.strict_mode) {
      std::string message = "Access to private attribute '";
      message.append(text.view()).append("' denied in Strict Mode");
      raise_text(PyExc_PermissionError, message);
    }
    return forward::get_attr(g.wrapped(), name);
  }
  PathText path;
  path.assign_member(g.prefix, text.view());
  if (!permitted(g, path.view(), Access::Read)) return {};
  Ref value = forward::get_attr(g.wrapped(), name);
  if (!value) return value;
  return apply_guard(g, std::move(value), path.view());
}

bool is_exact_guard(PyObject* o) noexcept { return Py_TYPE(o) == as_type(guard_type_slot); }

// Normal attribute lookup first: the guard's own attributes and its
// instance dictionary win over the target.
PyObject* guard_getattro(PyObject* self, PyObject* name) {
  if (is_exact_guard(self) && PyUnicode_CheckExact(name)) {
    // Skip the failing generic lookup (and its AttributeError) for names
    // that only the target can have.
    return guard([&] {
      Guard& g = payload<Guard>(self);
      const int known = PySet_Contains(class_names, name);
      check(known);
      if (known) {
        PyObject* found = PyObject_GenericGetAttr(self, name);
        if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref::check(found);
        PyErr_Clear();
      } else if (g.dict) {
        if (PyObject* found = PyDict_GetItemWithError(g.dict.get(), name)) return Ref::borrow(found);
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
      }
      return read_attribute(g, name);
    });
  }
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return guard([&] { return read_attribute(payload<Guard>(self), name); });
}

// g[key]: the target's item, checked after the lookup. A str key whose
// lookup fails is read as the attribute of that name; any other failing key
// is looked up once more and that outcome returned unchecked.
PyObject* guard_subscript(PyObject* self, PyObject* key) {
  return guard([&] {
    Guard& g = payload<Guard>(self);
    SharedBorrow use(g.borrow);
    Ref value = forward::get_item(g.wrapped(), key);
    if (!value) {
      drop_ordinary_error();
      if (!PyUnicode_Check(key)) return forward::get_item(g.wrapped(), key);
      return read_attribute(g, key);
    }
    PathText path;
    Ref text;
    item_path(g, key, path, text);
    if (!permitted(g, path.view(), Access::Read)) return Ref();
    return apply_guard(g, std::move(value), path.view());
  });
}

// ---------------------------------------------------------------------------
// Writes.

// The object behind a written value: a proxy's target, a wrapper's `_data`,
// or the value itself.
Ref unwrap(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (builtin_scalar(value) || type == &PyList_Type || type == &PyDict_Type || type == &PyTuple_Type) {
    return Ref::borrow(value);  // they have neither attribute
  }
  if (Ref inner = optional_attr(value, names().supervisor_target.get())) return inner;
  if (Ref inner = optional_attr(value, names().data.get())) return inner;
  return Ref::borrow(value);
}

void report(const Guard& g, std::string_view path, const char* op, PyObject* value, PyObject* old,
            std::string_view key) {
  transaction_log(
      g.tx.get(),
      {.path = path, .op = op, .new_value = value, .old_value = old, .object = g.wrapped(), .key = key},
      TxUse::Exclusive);
}

void store_key(PyObject* target, PyObject* key, PyObject* value) {
  if (PyDict_CheckExact(target)) return check(PyDict_SetItem(target, key, value));
  Ref result = forward::checked(forward::call_method(target, names().setitem.get(), key, value));
}

// Lets go of the replaced value while the target still holds it, so that
// the write itself, not a destructor of ours, releases its last reference:
// a finaliser that ends up ending a daemon thread at exit must not meet a
// noexcept frame.
void release_before_write(Ref& old) { old.reset(); }

bool is_log_name(std::string_view name) noexcept { return name == "log"; }

// g.name = value (also g["name"] = value). False: refused, with the error
// set (see `permitted`).
bool write_attribute(PyObject* self, PyObject* name, PyObject* value) {
  Guard& g = payload<Guard>(self);
  Ref replaced;  // a replaced `log` object, released after the borrow
  ExclusiveBorrow use(g.borrow);
  arg_str_object(name, "name");
  const KeyText text(name);
  if (is_log_name(text.view())) {
    replaced = std::exchange(g.log, Ref::borrow(value));
    return true;
  }
  PathText path;
  path.assign_member(g.prefix, text.view());
  if (!permitted(g, path.view(), Access::Write)) return false;
  PyObject* target = g.wrapped();
  Ref old = optional_attr(target, name);
  Ref stored = unwrap(value);
  if (g.tx && resolve_zone(text.view()) != ContextZone::Heavy) {
    report(g, path.view(), "SET", stored.get(), old.get(), text.view());
  }
  release_before_write(old);
  if (PyDict_Check(target)) {
    store_key(target, name, stored.get());
  } else {
    check(forward::set_attr(target, name, stored.get()));
  }
  return true;
}

// A status-returning slot whose body returns false for a refusal.
template <class F>
int write_slot(F&& body) {
  bool done = false;
  const int status = guard_status([&] { done = body(); });
  return status < 0 || !done ? -1 : 0;
}

int guard_setattro(PyObject* self, PyObject* name, PyObject* value) {
  return write_slot([&] {
    if (value == nullptr) raise_cannot_delete_attribute();
    return write_attribute(self, name, value);
  });
}

int guard_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  return write_slot([&] {
    if (value == nullptr) raise_cannot_delete_item();
    if (PyUnicode_Check(key)) return write_attribute(self, key, value);
    Guard& g = payload<Guard>(self);
    ExclusiveBorrow use(g.borrow);
    PathText path;
    Ref text;
    item_path(g, key, path, text);
    if (!permitted(g, path.view(), Access::Write)) return false;
    PyObject* target = g.wrapped();
    Ref stored = unwrap(value);
    Ref old = forward::get_item(target, key);
    if (!old) drop_ordinary_error();
    if (g.tx) {
      if (!text) text = Ref::check(PyObject_Str(key));
      report(g, path.view(), "SET_ITEM", stored.get(), old.get(), KeyText(text.get()).view());
    }
    release_before_write(old);
    check(forward::set_item(target, key, stored.get()));
    return true;
  });
}

// ---------------------------------------------------------------------------
// Membership, iteration, the guard's own attributes, construction.

int guard_contains(PyObject* self, PyObject* key) {
  int found = 0;
  const int status = guard_status([&] {
    Guard& g = payload<Guard>(self);
    SharedBorrow use(g.borrow);
    found = forward::contains(g.wrapped(), key);
    check(found);
  });
  return status < 0 ? -1 : found;
}

Ref guard_iter(PyObject*, Guard& g) {
  SharedBorrow use(g.borrow);
  return forward::checked(forward::call_method(g.wrapped(), names().iter.get()));
}

Ref guard_get_log(PyObject*, Guard& g) {
  SharedBorrow use(g.borrow);
  return g.log ? g.log : none();
}

int guard_set_log(PyObject* self, PyObject* value, void*) {
  return guard_status([&] {
    if (value == nullptr) raise_cannot_delete_attribute();
    Guard& g = payload<Guard>(self);
    Ref replaced;
    ExclusiveBorrow use(g.borrow);
    replaced = std::exchange(g.log, Ref::borrow(value));
  });
}

Ref guard_get_target(PyObject*, Guard& g) { return Ref::borrow(g.wrapped()); }

// The entries of an iterable of str, in order, each added with `add`.
template <class Add>
void collect_paths(PyObject* iterable, const char* argname, Add add) {
  Ref iterator = Ref::steal(PyObject_GetIter(iterable));
  if (!iterator) {
    drop_ordinary_error();
    raise(PyExc_TypeError, "Expected iterable for inputs/outputs");
  }
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) raise_arg_type(argname, "str items", item.get());
    add(KeyText(item.get()).view());
  }
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
}

PyObject* guard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<7> sig{
        "ContextGuard", {"target", "inputs", "outputs", "path_prefix", "tx", "is_admin", "strict_mode"}, 3};
    auto a = parse(sig, args, kwargs);
    std::string prefix;
    if (!absent(a[3])) {
      if (!PyUnicode_Check(a[3])) raise_arg_type("path_prefix", "str or None", a[3]);
      prefix = KeyText(a[3]).view();
    }
    Ref tx;
    if (!absent(a[4])) {
      if (!is_transaction(a[4])) raise_arg_type("tx", "Transaction or None", a[4]);
      tx = Ref::borrow(a[4]);
    }
    const bool is_admin = a[5] != nullptr && arg_bool(a[5], "is_admin");
    const bool strict_mode = a[6] != nullptr && arg_bool(a[6], "strict_mode");
    auto declared = std::make_shared<DeclaredPaths>();
    collect_paths(a[1], "inputs", [&](std::string_view p) { declared->add_input(p); });
    collect_paths(a[2], "outputs", [&](std::string_view p) { declared->add_output(p); });
    if (strict_mode) check_input_zones(*declared);
    return new_guard(reinterpret_cast<PyObject*>(type), GuardInit{.target = Ref::borrow(a[0]),
                                                              .tx = std::move(tx),
                                                              .declared = std::move(declared),
                                                              .prefix = std::move(prefix),
                                                              .is_admin = is_admin,
                                                              .strict_mode = strict_mode});
  });
}

int guard_traverse(PyObject* self, visitproc visit, void* arg) {
  const Guard& g = payload<Guard>(self);
  Py_VISIT(g.dict.get());
  Py_VISIT(g.target.get());
  Py_VISIT(g.tx.get());
  Py_VISIT(g.log.get());
  Py_VISIT(g.last_refusal.args.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int guard_clear(PyObject* self) {
  Guard& g = payload<Guard>(self);
  release(g.dict, g.target, g.tx, g.log);
  return 0;
}

PyGetSetDef guard_getset[] = {
    {"log", &getter<Guard, guard_get_log>, &guard_set_log, nullptr, nullptr},
    readonly<Guard, guard_get_target>("_target"),
    instance_dict_getset(),
    {},
};

}  // namespace

PyObject* context_guard_type() {
  PyObject* type = lazy_type(
      guard_type_slot,
      {
          .name = "kavex_core.ContextGuard",
          .doc = "ContextGuard(target, inputs, outputs, path_prefix=None, tx=None, is_admin=False, "
                 "strict_mode=False)\n--\n\n",
          .basicsize = static_cast<int>(sizeof(Instance<Guard>)),
          // Immutable, so the names of the exact class stay those recorded
          // in `names`; Python subclasses are not affected.
          .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
          .getset = guard_getset,
          .slots = {{Py_tp_new, reinterpret_cast<void*>(&guard_new)},
                    {Py_tp_getattro, reinterpret_cast<void*>(&guard_getattro)},
                    {Py_tp_setattro, reinterpret_cast<void*>(&guard_setattro)},
                    {Py_tp_iter, reinterpret_cast<void*>(&unary<Guard, guard_iter>)},
                    {Py_mp_subscript, reinterpret_cast<void*>(&guard_subscript)},
                    {Py_mp_ass_subscript, reinterpret_cast<void*>(&guard_ass_subscript)},
                    {Py_sq_contains, reinterpret_cast<void*>(&guard_contains)},
                    {Py_tp_traverse, reinterpret_cast<void*>(&guard_traverse)},
                    {Py_tp_clear, reinterpret_cast<void*>(&guard_clear)},
                    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Guard>)}},
          .dict_offset = dict_offset<Guard>(),
      });
  if (class_names == nullptr) {
    Ref dir = Ref::check(PyObject_Dir(type));
    class_names = Ref::check(PyFrozenSet_New(dir.get())).release();
  }
  return type;
}

}  // namespace kavex
