// Interned names of the attributes and methods the extension looks up or
// calls on Python objects, created once per process. Looking a name up with
// an interned str object skips building and hashing a new string per call
// and lets the attribute lookup compare by identity.
#pragma once

#include "py/ref.hpp"

namespace kavex::py {

struct Names {
  // Protocol of wrapped containers and objects.
  Ref getitem, setitem, contains, iter, get, copy, update, dunder_dict;
  // Methods users provide: a schema's validator, a transaction's write log,
  // a wrapped object's conversion.
  Ref model_validate, log_delta, to_dict;
  // The objects behind wrappers: a proxy's target, a wrapper's `_data`.
  Ref supervisor_target, data;
  // Attributes of a State read through other objects.
  Ref domain, global;
  // Type attributes read for messages.
  Ref dunder_name, dunder_qualname;
  Ref empty;  // ""
  // Workflow engine: the modules it uses, asyncio's functions and the
  // coroutine's future, the context's loop entry; the built-in names
  // offered to conditions and the syntax-tree parts their check reads.
  Ref asyncio, builtins, ast;
  Ref iscoroutine, run_coroutine_threadsafe, result, get_running_loop, to_thread, execute, loop_entry;
  Ref dunder_builtins, condition_builtins[12];
  Ref parse, walk, attribute, attr, end_lineno, end_col_offset, eval_mode, string_source;
};

// The table, built on first use (with the interpreter lock held) and never
// freed: static destructors run after the interpreter is gone. Throws
// ErrorAlreadySet if it cannot be built; a later call tries again.
const Names& names();

}  // namespace kavex::py
