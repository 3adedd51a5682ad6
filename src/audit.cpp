/*
 * Exposes the audit policy to Python through four types: the AuditLevel enum, the mutable
 * AuditRecipe record, AuditSystem, which owns an AuditPolicy, and AuditLogEntry for reading the
 * log back. A recipe is built or edited in Python and copied into a system when the system is
 * created, so later edits to the recipe leave existing systems alone. log_fail asks the policy
 * what a failure calls for, then raises the matching error or issues a Python warning. The other
 * system methods forward to the policy or to its event ring. Each type object is built on first
 * request and cached in a function-local static.
 */
#include "audit.hpp"

#include <string>

#include "core/audit_policy.hpp"
#include "core/timestamp.hpp"
#include "py/convert.hpp"
#include "py/enumeration.hpp"
#include "py/type_builder.hpp"
#include "structures.hpp"

namespace kavex {

namespace {

using namespace py;

// ---------------------------------------------------------------------------
// AuditLevel

constexpr const char* kLevelName = "kavex_core.AuditLevel";

// Indexed by the level's value.
constexpr EnumMember kLevels[] = {
    {"Stop", static_cast<long>(AuditLevel::Stop)},
    {"Abort", static_cast<long>(AuditLevel::Abort)},
    {"Block", static_cast<long>(AuditLevel::Block)},
    {"Count", static_cast<long>(AuditLevel::Count)},
};

// Converts a Python AuditLevel member into the C++ enum. enum_value yields nothing for an object
// that is not a member of the built enum type, and the call then raises an argument-type error
// naming `name`.
AuditLevel arg_level(PyObject* o, const char* name) {
  std::optional<long> value = enum_value(audit_level_type(), o);
  if (!value) raise_arg_type(name, "AuditLevel", o);
  return static_cast<AuditLevel>(*value);
}

// ---------------------------------------------------------------------------
// AuditRecipe: a mutable record whose values an AuditSystem copies.

PyObject* recipe_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // Every parameter is optional. level treats None like omission and keeps the default Block.
    // The other three fields are replaced only when passed, so an omitted one keeps its
    // AuditRecipe default (threshold_max 3, threshold_min 0, reset_on_success true).
    static const Signature<4> sig{"AuditRecipe", {"level", "threshold_max", "threshold_min", "reset_on_success"}};
    auto a = parse(sig, args, kwargs);
    AuditRecipe recipe;
    if (!absent(a[0])) recipe.level = arg_level(a[0], "level");
    if (a[1]) recipe.threshold_max = arg_int<std::uint32_t>(a[1], "threshold_max");
    if (a[2]) recipe.threshold_min = arg_int<std::uint32_t>(a[2], "threshold_min");
    if (a[3]) recipe.reset_on_success = arg_bool(a[3], "reset_on_success");
    return create<AuditRecipe>(audit_recipe_type(), recipe);
  });
}

Ref recipe_level(PyObject*, AuditRecipe& r) {
  // Picks the member from kLevels by the level's numeric value, which works because the table
  // lists Stop through Count in value order 0 to 3.
  return new_enum_member(audit_level_type(), kLevelName, kLevels[static_cast<std::size_t>(r.level)]);
}
// The 32-bit thresholds go through the 64-bit conversion, which holds every uint32 value.
Ref recipe_threshold_max(PyObject*, AuditRecipe& r) { return to_py_u64(r.threshold_max); }
Ref recipe_threshold_min(PyObject*, AuditRecipe& r) { return to_py_u64(r.threshold_min); }
Ref recipe_reset_on_success(PyObject*, AuditRecipe& r) { return boolean(r.reset_on_success); }

// Setters validate with the same converters as the constructor; the conversion runs before the
// assignment, so an invalid value raises and leaves the field unchanged.
void set_level(PyObject*, AuditRecipe& r, PyObject* v) { r.level = arg_level(v, "level"); }
void set_threshold_max(PyObject*, AuditRecipe& r, PyObject* v) {
  r.threshold_max = arg_int<std::uint32_t>(v, "threshold_max");
}
void set_threshold_min(PyObject*, AuditRecipe& r, PyObject* v) {
  r.threshold_min = arg_int<std::uint32_t>(v, "threshold_min");
}
void set_reset_on_success(PyObject*, AuditRecipe& r, PyObject* v) {
  r.reset_on_success = arg_bool(v, "reset_on_success");
}

// Each entry pairs a getter with a setter; the empty entry ends the table, as the CPython getset
// protocol requires.
PyGetSetDef recipe_getset[] = {
    readwrite<AuditRecipe, recipe_level, set_level>("level"),
    readwrite<AuditRecipe, recipe_threshold_max, set_threshold_max>("threshold_max"),
    readwrite<AuditRecipe, recipe_threshold_min, set_threshold_min>("threshold_min"),
    readwrite<AuditRecipe, recipe_reset_on_success, set_reset_on_success>("reset_on_success"),
    {},
};

// ---------------------------------------------------------------------------
// AuditSystem

// Built in place: the policy holds its lock and log by value.
struct AuditSystemValue {
  // Forwards to AuditPolicy, which keeps its own copy of the recipe and reserves room for
  // `capacity` log entries.
  AuditSystemValue(const AuditRecipe& recipe, std::size_t capacity) : policy(recipe, capacity) {}
  AuditPolicy policy;
};

}  // namespace

template <>
inline constexpr bool py::holds_no_python_references<AuditRecipe> = true;
template <>
inline constexpr bool py::holds_no_python_references<AuditSystemValue> = true;

namespace {

PyObject* system_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<2> sig{"AuditSystem", {"recipe", "capacity"}};
    auto a = parse(sig, args, kwargs);
    AuditRecipe recipe;
    if (!absent(a[0])) {
      // The type check compares Py_TYPE directly, so only an exact AuditRecipe is accepted, and
      // anything else is refused before payload reads its storage.
      if (Py_TYPE(a[0]) != as_type(audit_recipe_type())) raise_arg_type("recipe", "AuditRecipe or None", a[0]);
      // Copies the recipe's values, so later assignments to that recipe object do not reach this
      // system.
      recipe = payload<AuditRecipe>(a[0]);
    }
    // Capacity defaults to 1000 log entries when omitted; it bounds the log, not the per-key
    // counts.
    std::size_t capacity = a[1] ? arg_int<std::size_t>(a[1], "capacity") : 1000;
    return create<AuditSystemValue>(audit_system_type(), recipe, capacity);
  });
}

Ref log_fail(PyObject*, AuditSystemValue& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"log_fail", {"key"}, 1};
  std::string_view key = parse_str(sig, args, nargs, kwnames);
  AuditPolicy& policy = self.policy;
  // fail has already counted the failure and logged "Fail #n" before anything is raised here, so a
  // Stop, Abort or Block error still leaves the failure in the count and the log.
  FailureOutcome outcome = policy.fail(key);
  switch (outcome.action) {
    case FailureOutcome::Action::None:
      break;
    case FailureOutcome::Action::Stop:
      // raise leaves by throwing, so these cases need no break.
      raise(exc::audit_stop_error(), policy.stop_message(key));
    case FailureOutcome::Action::Abort:
      raise(exc::audit_abort_error(), policy.abort_message(key));
    case FailureOutcome::Action::Block:
      raise(exc::audit_block_error(), policy.block_message(key));
    case FailureOutcome::Action::Warn:
      // The filters may turn the warning into an error: it then propagates
      // and the log keeps no warning entry. No lock is held meanwhile, so a
      // filter or handler may use this system again.
      check(PyErr_WarnEx(exc::audit_warning(), policy.warning_message(outcome.count).c_str(), 0));
      // Reached only once the warning went through. With threshold_min 2 and threshold_max 3, the
      // second failure of a key writes "WARN: Approaching threshold (2/3)".
      policy.warned(key, outcome.count);
      break;
  }
  return none();
}

Ref log_success(PyObject*, AuditSystemValue& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"log_success", {"key"}, 1};
  // With reset_on_success set this drops the key's count, so the key's next failure starts again
  // at 1.
  self.policy.succeed(parse_str(sig, args, nargs, kwnames));
  return none();
}

Ref get_count(PyObject*, AuditSystemValue& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"get_count", {"key"}, 1};
  return to_py_u64(self.policy.count(parse_str(sig, args, nargs, kwnames)));
}

// Reads the event ring's total_written figure rather than summing the per-key failure counts.
Ref get_count_all(PyObject*, AuditSystemValue& self) { return to_py_u64(self.policy.events().total_written()); }

Ref log_event(PyObject*, AuditSystemValue& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<2> sig{"log", {"key", "message"}, 2};
  auto a = parse(sig, args, nargs, kwnames);
  // Free-form events go only to the log; they change no key's count.
  self.policy.log(arg_str(a[0], "key"), arg_str(a[1], "message"));
  return none();
}

Ref get_logs(PyObject*, AuditSystemValue& self) {
  return log_entries(self.policy.events(), audit_log_entry_type());
}

// The ring's current size, as opposed to get_count_all's total_written figure.
Ref ring_buffer_len(PyObject*, AuditSystemValue& self) { return to_py_u64(self.policy.events().size()); }

// Each docstring starts with a "name($self, ...)\n--\n\n" line, which CPython reads as the text
// signature shown by inspect.
PyMethodDef system_methods[] = {
    method<AuditSystemValue, log_fail>("log_fail",
                                       "log_fail($self, key)\n--\n\n"
                                       "Log a failure event. Behavior depends on AuditLevel."),
    method<AuditSystemValue, log_success>("log_success",
                                          "log_success($self, key)\n--\n\n"
                                          "Log a success event. Resets counter if configured."),
    method<AuditSystemValue, get_count>("get_count", "get_count($self, key)\n--\n\nGet current count for a key."),
    method_noargs<AuditSystemValue, get_count_all>("get_count_all",
                                                   "get_count_all($self)\n--\n\nGet total count across all keys."),
    method<AuditSystemValue, log_event>("log", "log($self, key, message)\n--\n\nLog a general event to ring buffer."),
    method_noargs<AuditSystemValue, get_logs>("get_logs", "get_logs($self)\n--\n\nGet all logs from ring buffer."),
    {},
};

PyGetSetDef system_getset[] = {
    readonly<AuditSystemValue, ring_buffer_len>("ring_buffer_len", "Get number of logs in buffer."),
    {},
};

// ---------------------------------------------------------------------------
// AuditLogEntry

Ref entry_str(PyObject*, LogEntry& e) {
  // Renders an entry as "[<timestamp>] key: message", for example "[<timestamp>] db: Fail #2".
  return to_py("[" + format_timestamp(e.timestamp) + "] " + e.key + ": " + e.message);
}

}  // namespace

PyObject* audit_level_type() {
  // The enum is built once, and its released reference stays in this static for the life of the
  // process; later calls return it without rebuilding.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = build_enum(kLevelName,
                      "Audit Level per MIGRATION_AUDIT.md\n"
                      "- S (Stop): Immediate halt on first failure\n"
                      "- A (Abort): Cancel current operation, allow retry\n"
                      "- B (Block): Block after threshold exceeded\n"
                      "- C (Count): Count only, never block",
                      kLevels)
               .release();
  }
  return type;
}

PyObject* audit_recipe_type() {
  static PyObject* type = nullptr;
  // lazy_type fills `type` on the first call and returns the cached object afterwards.
  return lazy_type(type, {
      .name = "kavex_core.AuditRecipe",
      .doc = "AuditRecipe(level=None, threshold_max=3, threshold_min=0, reset_on_success=True)\n--\n\n",
      .basicsize = static_cast<int>(sizeof(Instance<AuditRecipe>)),
      .getset = recipe_getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&recipe_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<AuditRecipe>)}},
  });
}

PyObject* audit_system_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.AuditSystem",
      .doc = "AuditSystem(recipe=None, capacity=1000)\n--\n\n",
      .basicsize = static_cast<int>(sizeof(Instance<AuditSystemValue>)),
      .methods = system_methods,
      .getset = system_getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&system_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<AuditSystemValue>)}},
  });
}

PyObject* audit_log_entry_type() {
  static PyObject* type = nullptr;
  // The entry type gets its str slot from entry_str, so str(entry) gives the bracketed timestamp
  // form.
  return log_entry_type(type, "kavex_core.AuditLogEntry", Py_tp_str,
                        reinterpret_cast<void*>(&unary<LogEntry, entry_str>));
}

}  // namespace kavex
