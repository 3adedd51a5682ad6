// KavexEngine (the owner of the current state), Transaction and
// OutboxCollector.
#pragma once

#include <optional>
#include <string_view>

#include "py/ref.hpp"

namespace kavex {

PyObject* engine_type();
PyObject* transaction_type();
PyObject* outbox_collector_type();

bool is_transaction(PyObject* o);

// Calls into a transaction from access control (guards, tracked lists).
// Each takes the transaction object (`tx`, a Transaction) shared or
// exclusively for the duration of the call, as the caller says; a conflict
// with a use further up the same thread's call chain raises RuntimeError.
enum class TxUse { Shared, Exclusive };

// One mutation report: the arguments of `log_internal`.
struct MutationReport {
  std::string_view path;
  const char* op;          // "SET", "SET_ITEM" or "APPEND"
  PyObject* new_value;     // borrowed
  PyObject* old_value;     // borrowed; null: none
  PyObject* object;        // the object written to (borrowed)
  std::optional<std::string_view> key;
};

// `tx.log_internal(...)`: accepts the report (none is kept).
void transaction_log(PyObject* tx, const MutationReport& report, TxUse use);
// `tx.get_shadow(value)`: a new deep copy of `value`.
py::Ref transaction_shadow(PyObject* tx, PyObject* value, TxUse use);

}  // namespace kavex
