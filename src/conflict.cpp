/*
 * Binds ConflictCounters to Python as ConflictManager, and RetryDecision as a read-only result
 * type. A manager is built with a retry limit and a base backoff in milliseconds. report_conflict
 * passes the key to the counters and wraps the decision they return in a new RetryDecision.
 * report_success resets the key, and is_blocked takes an optional requester. RetryDecision cannot
 * be created from Python: make_retry_decision is the only path here that builds one, copying a C++
 * decision into a new instance.
 */
#include "conflict.hpp"

#include <optional>
#include <string>

#include "py/convert.hpp"
#include "py/type_builder.hpp"

namespace kavex {

namespace {

using namespace py;

PyObject* manager_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<2> sig{"ConflictManager", {"max_retries", "base_backoff_ms"}};
    auto a = parse(sig, args, kwargs);
    // Omitted arguments take 5 retries and a 2 ms base, the defaults the type's docstring shows.
    std::uint32_t max_retries = a[0] ? arg_int<std::uint32_t>(a[0], "max_retries") : 5;
    std::uint64_t base = a[1] ? arg_int<std::uint64_t>(a[1], "base_backoff_ms") : 2;
    // The counters are built first and handed to create for the new instance.
    return create<ConflictCounters>(conflict_manager_type(), ConflictCounters(max_retries, base));
  });
}

Ref report_conflict(PyObject*, ConflictCounters& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"report_conflict", {"key"}, 1};
  // The decision is copied out into a Python object, so it does not change when later conflicts
  // are reported for the key.
  return make_retry_decision(self.report_conflict(parse_str(sig, args, nargs, kwnames)));
}

Ref report_success(PyObject*, ConflictCounters& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"report_success", {"key"}, 1};
  self.report_success(parse_str(sig, args, nargs, kwnames));
  return none();
}

Ref get_failure_count(PyObject*, ConflictCounters& self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static const Signature<1> sig{"get_failure_count", {"key"}, 1};
  // The count goes through the 64-bit conversion to a Python int.
  return to_py_u64(self.failure_count(parse_str(sig, args, nargs, kwnames)));
}

Ref is_blocked(PyObject*, ConflictCounters& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The signature sets no required count, so requester may be left out; optional_arg then passes
  // no value on to is_blocked.
  static const Signature<1> sig{"is_blocked", {"requester"}};
  auto a = parse(sig, args, nargs, kwnames);
  return boolean(self.is_blocked(optional_arg(a[0], "requester", arg_str)));
}

PyMethodDef manager_methods[] = {
    method<ConflictCounters, report_conflict>("report_conflict",
                                              "report_conflict($self, key)\n--\n\n"
                                              "Report a conflict failure for a process/key.\n"
                                              "Returns a decision on whether to retry and how long to wait."),
    method<ConflictCounters, report_success>("report_success",
                                             "report_success($self, key)\n--\n\nReport success to reset counters."),
    method<ConflictCounters, get_failure_count>("get_failure_count",
                                                "get_failure_count($self, key)\n--\n\n"
                                                "Get current failure count (Internal Diagnostic)"),
    method<ConflictCounters, is_blocked>("is_blocked",
                                         "is_blocked($self, requester=None)\n--\n\nCheck if action is blocked by VIP"),
    {},
};

Ref decision_should_retry(PyObject*, RetryDecision& d) { return boolean(d.should_retry); }
Ref decision_wait_ms(PyObject*, RetryDecision& d) { return to_py_u64(d.wait_ms); }
Ref decision_repr(PyObject*, RetryDecision& d) { return to_py(d.repr()); }

// There are no setters, so should_retry and wait_ms are read-only from Python.
PyGetSetDef decision_getset[] = {
    readonly<RetryDecision, decision_should_retry>("should_retry"),
    readonly<RetryDecision, decision_wait_ms>("wait_ms"),
    {},
};

}  // namespace

template <>
inline constexpr bool py::holds_no_python_references<ConflictCounters> = true;
template <>
inline constexpr bool py::holds_no_python_references<RetryDecision> = true;

PyObject* conflict_manager_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.ConflictManager",
      .doc = "ConflictManager(max_retries=5, base_backoff_ms=2)\n--\n\n"
             "Manages conflict resolution policies (Backoff, Priority)",
      .basicsize = static_cast<int>(sizeof(Instance<ConflictCounters>)),
      .methods = manager_methods,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&manager_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<ConflictCounters>)}},
  });
}

PyObject* retry_decision_type() {
  static PyObject* type = nullptr;
  // Not constructible: Python code gets instances only from report_conflict.
  return lazy_type(type, {
      .name = "kavex_core.RetryDecision",
      .basicsize = static_cast<int>(sizeof(Instance<RetryDecision>)),
      .getset = decision_getset,
      .slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary<RetryDecision, decision_repr>)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<RetryDecision>)}},
      .constructible = false,
  });
}

Ref make_retry_decision(const RetryDecision& decision) {
  // Copies the decision into the new instance.
  return create<RetryDecision>(retry_decision_type(), RetryDecision(decision));
}

}  // namespace kavex
