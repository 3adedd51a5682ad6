/*
 * Moves str text between Python objects and UTF-8 byte forms. message_text and message_object
 * build messages that always encode, writing lone surrogates as backslash escapes, while KeyText
 * and key_object turn keys into surrogatepass bytes and back. Each tries the plain UTF-8 path
 * first and falls back only after clearing a UnicodeEncodeError or UnicodeDecodeError; any other
 * pending error is rethrown as ErrorAlreadySet.
 */
#include "py/text.hpp"

#include "py/convert.hpp"

namespace kavex::py {

std::string message_text(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return {utf8, static_cast<std::size_t>(size)};
  // Only an encoding failure, meaning lone surrogates, is recovered here; any other error
  // propagates.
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

KeyText::KeyText(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
    view_ = {utf8, static_cast<std::size_t>(size)};
    return;
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw ErrorAlreadySet{};
  PyErr_Clear();
  // encoded_ owns these bytes, so view_ stays valid after the constructor returns; on the fast
  // path the str's own UTF-8 buffer backs the view instead.
  encoded_ = Ref::check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  char* bytes = nullptr;
  check(PyBytes_AsStringAndSize(encoded_.get(), &bytes, &size));
  view_ = {bytes, static_cast<std::size_t>(size)};
}

Ref key_object(std::string_view bytes) {
  return Ref::check(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass"));
}

Ref message_object(std::string_view text) {
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
  if (message) return message;
  // Surrogates kept in their byte form: shown as backslash escapes.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw ErrorAlreadySet{};
  PyErr_Clear();
  return to_py(message_text(key_object(text).get()));
}

void set_text_error(PyObject* type, std::string_view text) { PyErr_SetObject(type, message_object(text).get()); }

void raise_text(PyObject* type, std::string_view text) {
  set_text_error(type, text);
  throw ErrorAlreadySet{};
}

}  // namespace kavex::py
