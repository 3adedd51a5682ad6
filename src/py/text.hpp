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
#pragma once

#include <string>

#include "py/ref.hpp"

namespace kavex::py {

// The UTF-8 text of `text` (a str or a subclass) with characters that have no
// UTF-8 form written as backslash escapes. Fails only for lack of memory.
std::string message_text(PyObject* text);

// message_text(str(o)); fails when str(o) does.
std::string message_str(PyObject* o);

}  // namespace kavex::py
