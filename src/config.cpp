#include "config.hpp"

#include <string>

#include "core/config_schema.hpp"
#include "py/convert.hpp"
#include "py/text.hpp"
#include "py/type_builder.hpp"

namespace kavex {

namespace {

using namespace py;

[[noreturn]] void raise_config_error(const std::string& description) {
  raise(exc::schema_violation_error(), "Config Error: " + description);
}

// The UTF-8 form of the document. A text without one (a lone surrogate) is
// not a readable document: refused like any other, with the codec's own
// description (the offending character written as an escape), raised from
// the codec's error.
std::string_view document_text(PyObject* content) {
  arg_str_object(content, "content");
  Py_ssize_t size = 0;
  if (const char* text = PyUnicode_AsUTF8AndSize(content, &size)) return {text, static_cast<std::size_t>(size)};
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw ErrorAlreadySet{};
  Ref error = take_pending_error();
  Ref message = to_py("Config Error: " + message_str(error.get()));
  raise_chained(exc::schema_violation_error(), message.get(), std::move(error), Chain::cause);
}

PyObject* load_from_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature<1> sig{"load_from_string", {"content"}, 1};
    std::string_view text = document_text(parse(sig, args, nargs, kwnames)[0]);
    try {
      read_config(text);
    } catch (const ConfigError& e) {
      raise_config_error(e.description());
    }
    return none();
  });
}

PyMethodDef loader_methods[] = {
    {"load_from_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&load_from_string)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "load_from_string(content)\n--\n\n"},
    {},
};

}  // namespace

PyObject* config_loader_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.ConfigLoader",
      .basicsize = static_cast<int>(sizeof(PyObject)),
      .methods = loader_methods,
      .constructible = false,
  });
}

}  // namespace kavex
