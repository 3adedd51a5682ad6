#include "fsm_conditions.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/names.hpp"
#include "py/stdlib.hpp"
#include "py/type_builder.hpp"

namespace kavex {
namespace conditions {
// The object behind every condition's `__builtins__` (see builtins_view):
// its answers come from the builtins module, it holds nothing itself.
struct BuiltinsView {};
}  // namespace conditions

template <>
inline constexpr bool py::holds_no_python_references<conditions::BuiltinsView> = true;
}  // namespace kavex

namespace kavex::conditions {

namespace {

using namespace py;

// ---------------------------------------------------------------------------
// Modules, loaded once and kept for the life of the process like the types.

PyObject* ast_module() {
  static PyObject* kept = nullptr;
  return kept_module(kept, names().ast.get());
}

// The namespace of the builtins module (borrowed: the module is kept).
PyObject* builtins_namespace() {
  static PyObject* kept = nullptr;
  if (kept == nullptr) {
    static PyObject* module = nullptr;
    kept = PyModule_GetDict(kept_module(module, names().builtins.get()));
  }
  return kept;
}

// ---------------------------------------------------------------------------
// The built-ins mapping: read-only and shared by every evaluation, so that
// no condition can change what the next one sees, and nothing is built per
// evaluation. The nine functions are read from the builtins module when a
// condition names them, so a replaced built-in is seen at once.

constexpr std::size_t kOffered = 12;
constexpr std::size_t kFunctions = 9;  // then True, False, None
static_assert(sizeof(Names::condition_builtins) == kOffered * sizeof(Ref));

// The place of `key` among the offered names, or kOffered.
std::size_t offered_index(PyObject* key) {
  const Names& n = names();
  // The interpreter looks names up with the code's interned strings.
  for (std::size_t i = 0; i < kOffered; ++i) {
    if (key == n.condition_builtins[i].get()) return i;
  }
  if (!PyUnicode_Check(key)) return kOffered;
  for (std::size_t i = 0; i < kOffered; ++i) {
    const int order = PyUnicode_Compare(key, n.condition_builtins[i].get());
    if (order == 0) return i;
    if (order == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
  }
  return kOffered;
}

Ref offered_value(std::size_t index) {
  if (index >= kFunctions) {
    PyObject* constants[] = {Py_True, Py_False, Py_None};
    return Ref::borrow(constants[index - kFunctions]);
  }
  PyObject* name = names().condition_builtins[index].get();
  PyObject* value = PyDict_GetItemWithError(builtins_namespace(), name);
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);  // deleted from the module
    throw ErrorAlreadySet{};
  }
  return Ref::borrow(value);
}

PyObject* view_subscript(PyObject*, PyObject* key) {
  return guard([&] {
    const std::size_t index = offered_index(key);
    if (index == kOffered) {
      // A missing name: the interpreter turns this into NameError.
      Ref args = Ref::check(PyTuple_Pack(1, key));
      PyErr_SetObject(PyExc_KeyError, args.get());
      throw ErrorAlreadySet{};
    }
    return offered_value(index);
  });
}

int view_contains(PyObject*, PyObject* key) {
  int found = 0;
  const int status = guard_status([&] { found = offered_index(key) != kOffered; });
  return status < 0 ? -1 : found;
}

Py_ssize_t view_length(PyObject*) { return static_cast<Py_ssize_t>(kOffered); }

PyObject* view_iter(PyObject*) {
  return guard([] {
    const Names& n = names();
    Ref keys = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(kOffered)));
    for (std::size_t i = 0; i < kOffered; ++i) {
      PyTuple_SetItem(keys.get(), static_cast<Py_ssize_t>(i), Ref(n.condition_builtins[i]).release());  // steals
    }
    return Ref::check(PyObject_GetIter(keys.get()));
  });
}

PyObject* builtins_view() {
  static PyObject* view = nullptr;
  if (view == nullptr) {
    static PyObject* type = nullptr;
    lazy_type(type, {
        .name = "kavex_core.ConditionBuiltins",
        .basicsize = static_cast<int>(sizeof(Instance<BuiltinsView>)),
        .slots = {{Py_mp_subscript, reinterpret_cast<void*>(&view_subscript)},
                  {Py_mp_length, reinterpret_cast<void*>(&view_length)},
                  {Py_sq_contains, reinterpret_cast<void*>(&view_contains)},
                  {Py_tp_iter, reinterpret_cast<void*>(&view_iter)},
                  {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<BuiltinsView>)}},
        .constructible = false,
    });
    view = create<BuiltinsView>(type).release();
  }
  return view;
}

// ---------------------------------------------------------------------------
// The attribute check.

bool refused_attribute(std::string_view name) noexcept {
  static constexpr std::string_view refused[] = {
      "gi_frame", "gi_code",   "cr_frame", "cr_code",    "ag_frame", "ag_code", "tb_frame",
      "f_back",   "f_globals", "f_locals", "f_builtins", "f_code",   "format",  "format_map",
  };
  if (name.starts_with("__")) return true;
  for (std::string_view r : refused) {
    if (name == r) return true;
  }
  return false;
}

long int_attribute(PyObject* node, PyObject* name) {
  Ref value = Ref::check(PyObject_GetAttr(node, name));
  const long result = PyLong_AsLong(value.get());
  if (result == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return result;
}

// Refuses a condition that reads a refused attribute anywhere in its syntax
// tree, naming the first such attribute of the text. A syntax error is
// raised here as compiling would raise it.
void check_attributes(const std::string& text) {
  const Names& n = names();
  PyObject* ast = ast_module();
  Ref source = to_py(text);
  Ref tree = Ref::check(PyObject_CallMethodObjArgs(ast, n.parse.get(), source.get(), n.string_source.get(),
                                                   n.eval_mode.get(), nullptr));
  Ref attribute_type = Ref::check(PyObject_GetAttr(ast, n.attribute.get()));
  Ref all_nodes = Ref::check(PyObject_CallMethodObjArgs(ast, n.walk.get(), tree.get(), nullptr));
  Ref nodes = Ref::check(PyObject_GetIter(all_nodes.get()));
  std::string first;
  std::pair<long, long> first_end{0, 0};
  while (Ref node = Ref::steal(PyIter_Next(nodes.get()))) {
    const int is_attribute = PyObject_IsInstance(node.get(), attribute_type.get());
    check(is_attribute);
    if (is_attribute == 0) continue;
    Ref attr = Ref::check(PyObject_GetAttr(node.get(), n.attr.get()));
    std::string_view name = arg_str(attr.get(), "attr");
    if (!refused_attribute(name)) continue;
    // An attribute's name ends its node, so the node that ends first names
    // the first refused attribute of the text.
    std::pair<long, long> end{int_attribute(node.get(), n.end_lineno.get()),
                              int_attribute(node.get(), n.end_col_offset.get())};
    if (first.empty() || end < first_end) {
      first = name;
      first_end = end;
    }
  }
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
  if (!first.empty()) raise(PyExc_ValueError, "Condition may not read the attribute '" + first + "'");
}

// The condition's code: from its slot, or checked and compiled into it. A
// reference of the caller's own: the slot may be cleared while the code runs.
Ref compiled(const std::string& text, Ref& slot) {
  if (slot) return slot;
  if (text.find('\0') != std::string::npos) raise(PyExc_ValueError, "source code string cannot contain null bytes");
  check_attributes(text);
  Ref code = Ref::check(Py_CompileString(text.c_str(), "<string>", Py_eval_input));
  // The check ran Python code (the ast module), which may have filled the
  // slot meanwhile through a nested run of the same engine: either code is
  // the same condition.
  if (!slot) slot = std::move(code);
  return slot;
}

}  // namespace

bool evaluate(const std::string& text, Ref& code, PyObject* ctx) {
  Ref compiled_code = compiled(text, code);
  Ref globals = Ref::check(PyDict_New());
  check(PyDict_SetItem(globals.get(), names().dunder_builtins.get(), builtins_view()));
  check(PyDict_Update(globals.get(), ctx));
  Ref result = Ref::check(PyEval_EvalCode(compiled_code.get(), globals.get(), globals.get()));
  const int truth = PyObject_IsTrue(result.get());
  check(truth);
  return truth != 0;
}

}  // namespace kavex::conditions
