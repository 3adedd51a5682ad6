#include "fsm_conditions.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/names.hpp"
#include "py/stdlib.hpp"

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
// The built-ins

constexpr std::size_t kFunctions = 9;  // then True, False, None
constexpr std::size_t kOffered = 12;
static_assert(sizeof(Names::condition_builtins) == kOffered * sizeof(Ref));

// A new restricted built-ins dict: the nine functions as the builtins module
// holds them now, then True, False and None. The dict is copied from a
// template (one block copy instead of twelve insertions) after checking that
// the module still holds the very objects the template holds; a changed
// module rebuilds the template.
Ref fresh_builtins() {
  static PyObject* kept_template = nullptr;
  static PyObject* kept_values[kFunctions] = {};  // borrowed from the template
  const Names& n = names();
  PyObject* namespace_dict = builtins_namespace();
  PyObject* values[kFunctions];
  bool current = kept_template != nullptr;
  for (std::size_t i = 0; i < kFunctions; ++i) {
    values[i] = PyDict_GetItemWithError(namespace_dict, n.condition_builtins[i].get());
    if (values[i] == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, n.condition_builtins[i].get());
      throw ErrorAlreadySet{};
    }
    current = current && values[i] == kept_values[i];
  }
  if (!current) {
    Ref fresh = Ref::check(PyDict_New());
    PyObject* constants[] = {Py_True, Py_False, Py_None};
    for (std::size_t i = 0; i < kOffered; ++i) {
      check(PyDict_SetItem(fresh.get(), n.condition_builtins[i].get(),
                           i < kFunctions ? values[i] : constants[i - kFunctions]));
    }
    Ref old = Ref::steal(kept_template);  // released after the switch: it may run Python code
    kept_template = fresh.release();
    for (std::size_t i = 0; i < kFunctions; ++i) kept_values[i] = values[i];
  }
  return Ref::check(PyDict_Copy(kept_template));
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

// The condition's code: from its slot, or checked and compiled into it.
PyObject* compiled(const std::string& text, Ref& slot) {
  if (slot) return slot.get();
  if (text.find('\0') != std::string::npos) raise(PyExc_ValueError, "source code string cannot contain null bytes");
  check_attributes(text);
  Ref code = Ref::check(Py_CompileString(text.c_str(), "<string>", Py_eval_input));
  // The check ran Python code (the ast module), which may have filled the
  // slot meanwhile through a nested run of the same engine: either code is
  // the same condition.
  if (!slot) slot = std::move(code);
  return slot.get();
}

}  // namespace

bool evaluate(const std::string& text, Ref& code, PyObject* ctx) {
  PyObject* compiled_code = compiled(text, code);
  Ref keep = Ref::borrow(compiled_code);  // the slot may be cleared while the condition runs
  Ref globals = Ref::check(PyDict_New());
  Ref builtins = fresh_builtins();
  check(PyDict_SetItem(globals.get(), names().dunder_builtins.get(), builtins.get()));
  check(PyDict_Update(globals.get(), ctx));
  Ref result = Ref::check(PyEval_EvalCode(compiled_code, globals.get(), globals.get()));
  const int truth = PyObject_IsTrue(result.get());
  check(truth);
  return truth != 0;
}

}  // namespace kavex::conditions
