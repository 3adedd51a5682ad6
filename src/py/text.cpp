#include "py/text.hpp"

namespace kavex::py {

std::string message_text(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return {utf8, static_cast<std::size_t>(size)};
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw ErrorAlreadySet{};
  PyErr_Clear();
  Ref escaped = Ref::check(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  char* bytes = nullptr;
  check(PyBytes_AsStringAndSize(escaped.get(), &bytes, &size));
  return {bytes, static_cast<std::size_t>(size)};
}

std::string message_str(PyObject* o) {
  if (PyUnicode_Check(o)) return message_text(o);
  Ref text = Ref::check(PyObject_Str(o));
  return message_text(text.get());
}

}  // namespace kavex::py
