// Text of Python strings in the messages of raised exceptions.
//
// A Python `str` may hold characters that have no UTF-8 form: lone
// surrogates such as "\udc80", which names decoded with "surrogateescape"
// (file names, environment variables) carry. Two rules follow:
//
//  - A message that quotes user text (a key, an attribute name, the str() of
//    an error raised by a callback) takes it through `message_text`, which
//    never fails on such text: each unencodable character is written as a
//    backslash escape ("\udc80"), as repr() would show it. The exception a
//    call is documented to raise therefore never turns into
//    UnicodeEncodeError because of what it quotes.
//
//      raise(PyExc_KeyError, "no entry '" + message_text(key) + "'");
//
//  - Text that is stored or sent as UTF-8 (keys, signal values, hub
//    messages, topics) is read with `arg_str` (convert.hpp), which raises
//    UnicodeEncodeError. Convert every such text before changing anything,
//    so that the call raises every time and changes nothing.
//
//  - Context keys and paths (guards, tracked lists) are compared as bytes
//    and must accept every str. They are read with `KeyText`, which keeps a
//    str with lone surrogates with each surrogate as its three-byte
//    (surrogatepass) sequence: every str has exactly one byte form and equal
//    strs compare equal. Messages that quote such text show the surrogates
//    as backslash escapes (`message_object`).
#pragma once

#include <string>
#include <string_view>

#include "py/ref.hpp"

namespace kavex::py {

// The UTF-8 text of `text` (a str or a subclass) with characters that have no
// UTF-8 form written as backslash escapes. Fails only for lack of memory.
std::string message_text(PyObject* text);

// message_text(str(o)); fails when str(o) does.
std::string message_str(PyObject* o);

// The byte form of a str (any str subclass) as a context key or path; valid
// while the str lives.
class KeyText {
 public:
  explicit KeyText(PyObject* text);
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;

  std::string_view view() const noexcept { return view_; }

 private:
  Ref encoded_;  // the surrogatepass bytes, for strs without a UTF-8 form
  std::string_view view_;
};

// The str whose byte form (see KeyText) is `bytes`.
Ref key_object(std::string_view bytes);

// The message str of a text holding byte forms of keys: surrogates in it are
// written as backslash escapes, so that the message always has a UTF-8 form.
Ref message_object(std::string_view text);
// Sets `type(message_object(text))` as the current exception. Throws only
// when the message cannot be built.
void set_text_error(PyObject* type, std::string_view text);
// The same, then throws ErrorAlreadySet.
[[noreturn]] void raise_text(PyObject* type, std::string_view text);

}  // namespace kavex::py
