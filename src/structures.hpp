// The immutable state and the small value classes around it: State,
// FrozenDict, MetaLogEntry, OutboxMsg and Outbox.
#pragma once

#include "outbox_list.hpp"
#include "pending_writes.hpp"
#include "py/ref.hpp"
#include "state_value.hpp"

namespace kavex {

// Class objects (borrowed), created on first use.
PyObject* state_type();
PyObject* frozen_dict_type();
PyObject* meta_log_entry_type();
PyObject* outbox_msg_type();
PyObject* outbox_type();
PyObject* process_context_type();

// The logged events of an EventRing as Python objects: MetaLogEntry (a
// state's meta log) and AuditLogEntry (an audit system's log) share the
// fields key, message and timestamp and differ in name and text form.
// `log_entry_type` builds such a class into `slot` on first use, its text
// form being `text` in slot `text_slot` (Py_tp_str or Py_tp_repr).
PyObject* log_entry_type(PyObject*& slot, const char* name, int text_slot, void* text);
// The ring's entries, oldest first, as instances of `type`.
py::Ref log_entries(const EventRing& ring, PyObject* type);

// Registers the collector callback that lets State objects skip their zones
// in young collections. Called once, by module initialisation.
void watch_young_collections();

bool is_state(PyObject* o);
// The value of a State object (the caller checked `is_state`).
const StateValue& state_value(PyObject* state) noexcept;

// The successor of `state` with the given zone changes (each dict argument
// may be null or None): what `State.update(data, heavy, signal)` returns.
py::Ref update_state(const StateValue& state, ZoneChanges data, ZoneChanges heavy, PyObject* signal);

// Turns `state`, a State object that nothing but the caller references, into
// its own successor with one write: what update_state(state, {key: value})
// returns, without copying the path to the key and then releasing the old
// one. The caller guarantees that no Python code can see the object
// meanwhile. A dict value (whose inner keys are indexed too) is not taken:
// false, nothing done. `displaced` receives the value the write replaces,
// for the caller to release once its locks are gone. If it throws, the state
// is unchanged but for the log entry a failed update leaves too.
bool advance_sole_state(PyObject* state, Zone zone, const ZoneWrite& write, const char* argname,
                        py::Ref& displaced);

// A new dict of a zone's entries.
py::Ref zone_dict(const StateValue& state, Zone zone);

// A new FrozenDict over `dict` (not copied).
py::Ref make_frozen_dict(py::Ref dict);

// Converts the argument `name`, which must be an OutboxMsg, to its value.
OutboxMessage arg_outbox_msg(PyObject* o, const char* name);
// The body of `add(msg)` on Outbox and OutboxCollector: appends a copy of
// the message to `list`.
py::Ref add_outbox_msg(MessageList& list, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// A new OutboxMsg object with the message's topic and payload.
py::Ref make_outbox_msg(const OutboxMessage& message);
// A new Outbox object on `list`.
py::Ref make_outbox(MessageListRef list);

// A new ProcessContext over `state` and `local` with a new, empty outbox;
// `tx` may be null.
py::Ref make_process_context(py::Ref state, py::Ref local, py::Ref tx);

}  // namespace kavex
