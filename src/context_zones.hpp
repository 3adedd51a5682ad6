// The Python side of context keys and paths for access control: the bytes
// a key or path is compared as, the way back to text, and the strict-mode
// check of declared inputs against the restricted control zones.
//
// Keys and paths are compared as UTF-8. A str with lone surrogates has no
// UTF-8 form; it is kept with each surrogate as its three-byte
// (surrogatepass) sequence, so that every str has exactly one byte form and
// equal strs compare equal. Messages that quote such text show the
// surrogates as backslash escapes.
#pragma once

#include <string_view>

#include "core/permissions.hpp"
#include "core/zones.hpp"
#include "py/ref.hpp"

namespace kavex {

// The byte form of a str (any str subclass); valid while the str lives.
class KeyText {
 public:
  explicit KeyText(PyObject* text);
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;

  std::string_view view() const noexcept { return view_; }

 private:
  py::Ref encoded_;  // the surrogatepass bytes, for strs without a UTF-8 form
  std::string_view view_;
};

// The str whose byte form is `bytes`.
py::Ref key_object(std::string_view bytes);

// The message str of the byte form `text`: surrogates in it are written as
// backslash escapes, so that the message always has a UTF-8 form.
py::Ref message_object(std::string_view text);
// Sets `type(message_object(text))` as the current exception. Throws only
// when the message cannot be built.
void set_text_error(PyObject* type, std::string_view text);
// The same, then throws ErrorAlreadySet.
[[noreturn]] void raise_text(PyObject* type, std::string_view text);

// In strict mode a guard may not read the control zones: raises
// PermissionError naming the first input in zone Signal or Meta.
void check_input_zones(const DeclaredPaths& declared);

}  // namespace kavex
