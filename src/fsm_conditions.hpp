// Workflow conditions: Python expressions evaluated against a run's context
// with a restricted set of built-in names.
//
// What a condition can reach
//   - Built-ins: `len`, `int`, `float`, `str`, `bool`, `abs`, `min`, `max`,
//     `sum` (as the builtins module holds them at the moment a condition
//     names them) and `True`, `False`, `None`, through one read-only mapping
//     shared by every evaluation. No other built-in name resolves. A context
//     entry named `__builtins__` replaces the mapping (the caller's choice).
//   - Globals: a new dict per evaluation holding `__builtins__` and then
//     every item of the context, so names a condition binds (`(x := 1)`) are
//     gone by the next evaluation, while the objects in the context are the
//     caller's own, seen live.
//   - Attributes: before a condition is compiled, its syntax tree is checked
//     and a condition that reads a refused attribute anywhere (f-string
//     fields, lambdas and comprehensions included) raises ValueError naming
//     the first one in the text, before anything is evaluated. Refused are
//     every name beginning with two underscores (the road from any object to
//     its class, every class, function globals and the real built-ins); the
//     frame and code attributes of generators, coroutines, asynchronous
//     generators, tracebacks and frames; and `format` and `format_map`,
//     because str.format reads the attribute chains written inside its
//     format string at run time, out of reach of any check of the syntax.
//     The parser normalises identifiers (NFKC) before the check sees them, so
//     look-alike spellings are refused too.
//
// Each condition is compiled once, on its first evaluation, into the slot
// its caller keeps for it; a condition that is refused or fails to compile
// leaves the slot empty and fails the same way next time.
#pragma once

#include <string>

#include "py/ref.hpp"

namespace kavex::conditions {

// Evaluates `text` against the context dict `ctx` and returns the truth of
// the result. `code` is the condition's slot for its compiled form. Raises
// (as ErrorAlreadySet) whatever the check, the compilation, the evaluation
// or the result's truth test raises.
bool evaluate(const std::string& text, py::Ref& code, PyObject* ctx);

}  // namespace kavex::conditions
