/*
 * Implements the byte forms of context keys, their way back to str, error messages built from
 * them, and the strict-mode check of declared inputs. KeyText takes the str's cached UTF-8 when it
 * has one. Otherwise it keeps its own surrogatepass encoding alive in encoded_, so view() stays
 * valid either way.
 */
#include "context_zones.hpp"

#include <string>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/text.hpp"

namespace kavex {

using namespace py;

KeyText::KeyText(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
    view_ = {utf8, static_cast<std::size_t>(size)};
    return;
  }
  // Only a failed encoding falls back; any other error, such as the one raised for a non-str
  // argument, propagates.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw ErrorAlreadySet{};
  // The pending encode error has to be cleared before the second encoding call.
  PyErr_Clear();
  encoded_ = Ref::check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  char* bytes = nullptr;
  check(PyBytes_AsStringAndSize(encoded_.get(), &bytes, &size));
  view_ = {bytes, static_cast<std::size_t>(size)};
}

Ref key_object(std::string_view bytes) {
  return Ref::check(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass"));
}

Ref message_object(std::string_view text) {
  // Strict decoding first: steal takes the result, which is null on failure.
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
  if (message) return message;
  // Surrogates kept in their byte form: shown as backslash escapes.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw ErrorAlreadySet{};
  PyErr_Clear();
  // Decoding again with surrogatepass recovers the str, and message_text writes its surrogates as
  // escapes.
  return to_py(message_text(key_object(text).get()));
}

void set_text_error(PyObject* type, std::string_view text) { PyErr_SetObject(type, message_object(text).get()); }

void raise_text(PyObject* type, std::string_view text) {
  set_text_error(type, text);
  throw ErrorAlreadySet{};
}

void check_input_zones(const DeclaredPaths& declared) {
  for (std::size_t i = 0; i < declared.input_count(); ++i) {
    const std::string_view input = declared.input(i);
    const ContextZone zone = resolve_zone(input);
    // Paths outside the control zones pass. The first path inside one raises, so later inputs are
    // not checked.
    if (!is_control_zone(zone)) continue;
    std::string message = "SECURITY VIOLATION: Input '";
    message.append(input).append("' belongs to restricted Control Zone ").append(zone_name(zone)).append(".");
    raise_text(PyExc_PermissionError, message);
  }
}

}  // namespace kavex
