// ContextGuard: the permission-enforcing wrapper a process sees instead of
// its context.
//
// A guard holds the paths its process declared as inputs (readable) and
// outputs (writable and readable), the dotted path of the wrapped object
// inside the context, and optionally the transaction. Every attribute or
// item read is checked against the declarations and the value read is
// wrapped again (lists as TrackedList or FrozenList over a shadow copy,
// dicts and proxies as SupervisorProxy, other objects as a nested guard), so
// nothing nested escapes the check. Every write is checked, reported to the
// transaction (attribute writes to heavy-zone keys excepted) and then made
// on the wrapped object.
//
// What a guard decides with (its target, declarations, prefix, transaction
// and flags) never changes after construction. Two fields do: the `log`
// slot, which callers set, and the cache of the last refusal's message,
// which reads and writes replace when a different path is refused. Writes
// take exclusive use of the guard, reads shared use (the refusal cache is
// replaced under either, never while Python code runs); each call into the
// transaction takes exclusive use of it for that call alone.
#pragma once

#include "py/ref.hpp"

namespace kavex {

// The class object (borrowed), created on first use.
PyObject* context_guard_type();

}  // namespace kavex
