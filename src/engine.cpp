#include "engine.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "conflict.hpp"
#include "py/borrow.hpp"
#include "py/convert.hpp"
#include "py/held_slot.hpp"
#include "py/names.hpp"
#include "py/stdlib.hpp"
#include "py/text.hpp"
#include "py/type_builder.hpp"
#include "structures.hpp"

namespace kavex {

namespace {

using namespace py;

// ---------------------------------------------------------------------------
// KavexEngine

struct Engine {
  Engine(Ref initial, ConflictCounters counters, MessageListRef messages) noexcept
      : state(std::move(initial)), outbox(std::move(messages)), conflicts(std::move(counters)) {}

  Ref state;                            // the current State
  MessageListRef outbox;  // committed messages awaiting delivery
  // The locks that may stay held while Python code runs, in rank order:
  // worker slot (held while the worker runs), commit lock, schema slot (held
  // while model_validate runs). A thread holding one never waits for one
  // ranked before it (see HeldLock). The commit lock serialises every
  // replacement of `state`: a transaction holds it from reading the current
  // state until its successor is installed (across the schema check), so
  // concurrent commits never lose each other's writes.
  HeldSlot schema{"the engine's schema slot"};
  HeldLock commit{"the engine's commit lock", &schema.lock()};
  HeldSlot worker{"the engine's worker slot", &commit};
  HeldSlot audit{"the engine's audit slot"};  // never held while Python code runs
  std::atomic<bool> strict{false};
  ConflictCounters conflicts;
  BorrowFlag borrow;

  void release_references() {
    Ref held_worker = worker.steal_for_clear(), held_schema = schema.steal_for_clear(),
        held_audit = audit.steal_for_clear();
    reset_all(state, held_worker, held_schema, held_audit);
    outbox.reset();
  }
};

Engine& engine_of(PyObject* engine) noexcept { return payload<Engine>(engine); }

Ref new_engine() {
  Ref state = Ref::check(PyObject_CallNoArgs(state_type()));
  return create<Engine>(engine_type(), std::move(state), ConflictCounters(5, 2), MessageListRef::create());
}

PyObject* engine_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<0> sig{"KavexEngine", {}};
    parse(sig, args, kwargs);
    return new_engine();
  });
}

PyObject* arg_state(PyObject* o, const char* name) {
  if (!is_state(o)) raise_arg_type(name, "State", o);
  return o;
}

PyObject* arg_engine(PyObject* o, const char* name) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != engine_type()) raise_arg_type(name, "KavexEngine", o);
  return o;
}

// Replaces the current state and returns the previous one. Callers keep it
// until their locks and borrows are released: the last reference to a state
// may take the last reference to stored objects, whose finalisers run Python
// code that may well use this engine again.
[[nodiscard]] Ref install_state(Engine& e, Ref state) {
  e.state.swap(state);
  return state;
}

Ref engine_get_state(PyObject*, Engine& e) { return e.state; }

Ref one_object_arg(const Signature<1>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Ref::borrow(parse(sig, args, nargs, kwnames)[0]);
}

// Stores `value` in `slot`; None empties it.
void store_optional(HeldSlot& slot, Ref value) {
  if (is_none(value.get())) value.reset();
  slot.set(std::move(value));
}

Ref engine_set_schema(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"set_schema", {"schema"}, 1};
  SharedBorrow use(e.borrow);
  store_optional(e.schema, one_object_arg(sig, args, nargs, kwnames));
  return none();
}

Ref engine_set_audit_system(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"set_audit_system", {"audit"}, 1};
  SharedBorrow use(e.borrow);
  e.audit.set(one_object_arg(sig, args, nargs, kwnames));
  return none();
}

Ref engine_attach_worker(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"attach_worker", {"worker"}, 1};
  SharedBorrow use(e.borrow);
  store_optional(e.worker, one_object_arg(sig, args, nargs, kwnames));
  return none();
}

Ref engine_set_strict_mode(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"set_strict_mode", {"strict"}, 1};
  SharedBorrow use(e.borrow);
  Ref strict = one_object_arg(sig, args, nargs, kwnames);
  e.strict.store(arg_bool(strict.get(), "strict"));
  return none();
}

Ref engine_report_success(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"report_success", {"process_name"}, 1};
  SharedBorrow use(e.borrow);
  Ref name = one_object_arg(sig, args, nargs, kwnames);
  e.conflicts.report_success(arg_str(name.get(), "process_name"));
  return none();
}

Ref engine_report_conflict(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"report_conflict", {"process_name"}, 1};
  SharedBorrow use(e.borrow);
  Ref name = one_object_arg(sig, args, nargs, kwnames);
  return make_retry_decision(e.conflicts.report_conflict(arg_str(name.get(), "process_name")));
}

// Exclusive use of the engine for replacing its state: a re-entrant call fails
// before it waits for the commit lock, then the lock, then the borrow.
struct CommitAccess {
  explicit CommitAccess(Engine& e) : reentry((refuse_reentry(e.borrow), 0)), commit(e.commit), use(e.borrow) {}
  int reentry;
  HeldLock::Guard commit;
  ExclusiveBorrow use;
};

Ref engine_commit_state(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"commit_state", {"state"}, 1};
  UnwindableRef previous;
  CommitAccess access(e);
  Ref state = one_object_arg(sig, args, nargs, kwnames);
  previous = install_state(e, Ref::borrow(arg_state(state.get(), "state")));
  return none();
}

// True when a key of `zone` (a dict) was written after `expected`: for a
// dict value its inner keys are checked as "outer.inner", otherwise the key.
bool zone_conflicts(const StateValue& state, PyObject* zone, std::uint64_t expected, const char* argname) {
  auto newer = [&](std::string_view name) {
    const std::optional<std::uint64_t> recorded = state.key_version(name);
    return recorded && *recorded > expected;
  };
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  std::string composite;
  while (PyDict_Next(zone, &pos, &key, &value)) {
    std::string_view text = arg_str(key, argname);
    if (PyDict_Check(value)) {
      PyObject *inner = nullptr, *unused = nullptr;
      Py_ssize_t inner_pos = 0;
      while (PyDict_Next(value, &inner_pos, &inner, &unused)) {
        composite.assign(text);
        composite += '.';
        composite += arg_str(inner, argname);
        if (newer(composite)) return true;
      }
    } else if (newer(text)) {
      return true;
    }
  }
  return false;
}

// Commits one write by turning the engine's state object into its own
// successor (advance_sole_state) instead of copying the path to the key and
// then releasing the old state. Nobody can tell the two apart while all of
// these hold, and this check is where they are relied on:
//  - the engine's reference is the only one (reference count 1): no Python
//    code, container or other engine holds the object;
//  - State objects take no weak references (tests/test_cycles.py keeps it
//    so): a weak reference would see the object change without holding it;
//  - no C++ code keeps a borrowed StateValue of the object across a commit:
//    code that may run while another commit happens holds a reference to
//    the State object (`Ref current = e.state`), which the count sees.
// The caller holds the commit lock and exclusive use of the engine, and
// has made sure no Python code runs meanwhile (no schema to call, no
// signals to format).
bool advance_in_place(Engine& e, bool data, const ZoneWrite& write, Ref& displaced) {
  return Py_REFCNT(e.state.get()) == 1 &&
         advance_sole_state(e.state.get(), data ? kDataZone : kHeavyZone, write, data ? "data" : "heavy", displaced);
}

// The one entry of `zone` when it is a plain dict holding just that, under
// an exact `str` key.
std::optional<ZoneWrite> sole_entry(PyObject* zone) {
  if (!PyDict_CheckExact(zone) || PyDict_Size(zone) != 1) return std::nullopt;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  PyDict_Next(zone, &pos, &key, &value);
  if (!PyUnicode_CheckExact(key)) return std::nullopt;
  return ZoneWrite{Ref::borrow(key), Ref::borrow(value)};
}

Ref engine_compare_and_swap(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  UnwindableRef previous, displaced;
  CommitAccess access(e);
  static const Signature<5> sig{"compare_and_swap", {"expected_version", "data", "heavy", "signal", "requester"},
                                    1};
  auto a = parse(sig, args, nargs, kwnames);
  const std::uint64_t expected = arg_int<std::uint64_t>(a[0], "expected_version");
  std::optional<std::string_view> requester = optional_arg(a[4], "requester", arg_str);

  if (e.conflicts.is_blocked(requester)) raise(exc::context_error(), "System Busy (VIP Access Only)");
  const StateValue& current = state_value(e.state.get());
  if (current.version != expected) {
    bool conflict = a[1] && PyDict_Check(a[1]) && zone_conflicts(current, a[1], expected, "data");
    conflict = conflict || (a[2] && PyDict_Check(a[2]) && zone_conflicts(current, a[2], expected, "heavy"));
    if (conflict) {
      raise(exc::context_error(), "CAS Version Mismatch (Conflict Detected): Expected " + std::to_string(expected) +
                                      ", Found " + std::to_string(current.version) + " (Keys Changed)");
    }
  }
  // A stale writer whose keys did not move is rebased onto the current state.
  // One key in one zone and no signal: see advance_in_place.
  if (absent(a[3]) && absent(a[1]) != absent(a[2])) {
    const bool data = !absent(a[1]);
    auto write = sole_entry(data ? a[1] : a[2]);
    if (write && advance_in_place(e, data, *write, displaced)) return none();
  }
  previous = install_state(e, update_state(current, a[1], a[2], a[3]));
  return none();
}

// Delivers the queued messages; the delivered ones are left in `batch`.
void deliver_outbox(Engine& e, std::vector<OutboxMessage>& batch) {
  SharedBorrow use(e.borrow);
  HeldSlot::Guard worker(e.worker);  // refuses re-entry from the worker itself
  if (worker.get() == nullptr) return;  // nothing delivers: the messages stay queued
  batch = e.outbox->take_all();
  Ref callable = Ref::borrow(worker.get());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    catch_all(
        [&] {
          Ref msg = make_outbox_msg(batch[i]);
          Ref result = Ref::check(PyObject_CallFunctionObjArgs(callable.get(), msg.get(), nullptr));
        },
        [&] {
          // Never lose a message: the failed one and the rest go back in
          // front of anything queued meanwhile, in order.
          std::vector<OutboxMessage> rest(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i)),
                                          std::make_move_iterator(batch.end()));
          batch.resize(i);
          e.outbox->push_front(std::move(rest));
          throw;
        });
  }
}

Ref engine_process_outbox(PyObject*, Engine& e) {
  // Delivered payloads are often referenced by their message alone: the batch
  // is released after the worker slot, so their finalisers may use the engine.
  std::vector<OutboxMessage> batch;
  bool failed = false;
  catch_all([&] { deliver_outbox(e, batch); },
            [&] {
              set_error_from_current_exception();
              failed = true;
            });
  // Released after the handler has ended: releases run finalisers (errors.hpp).
  release_each(batch);
  if (failed) throw ErrorAlreadySet{};
  return none();
}

Ref engine_transaction(PyObject* self, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Runs `func` against the current state without blocking an event loop: the
// coroutine of a coroutine function, or asyncio.to_thread(func, context).
Ref engine_execute_process_async(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow use(e.borrow);
  static const Signature<2> sig{"execute_process_async", {"name", "func"}, 2};
  auto a = parse(sig, args, nargs, kwnames);
  arg_str_object(a[0], "name");
  PyObject* func = a[1];
  Ref state = e.state;
  Ref is_coroutine_function = import_attr("inspect", "iscoroutinefunction");
  Ref answer = Ref::check(PyObject_CallFunctionObjArgs(is_coroutine_function.get(), func, nullptr));
  const int is_coroutine = PyObject_IsTrue(answer.get());
  check(is_coroutine);
  Ref context = make_process_context(std::move(state), Ref::check(PyDict_New()), Ref());
  if (is_coroutine) return Ref::check(PyObject_CallFunctionObjArgs(func, context.get(), nullptr));
  Ref to_thread = import_attr("asyncio", "to_thread");
  return Ref::check(PyObject_CallFunctionObjArgs(to_thread.get(), func, context.get(), nullptr));
}

int engine_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Engine& e = engine_of(self);
  Py_VISIT(e.state.get());
  Py_VISIT(e.worker.peek());
  Py_VISIT(e.schema.peek());
  Py_VISIT(e.audit.peek());
  Py_VISIT(e.outbox.object());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int engine_clear(PyObject* self) {
  Engine& e = engine_of(self);
  Ref worker = e.worker.steal_for_clear();
  Ref schema = e.schema.steal_for_clear();
  Ref audit = e.audit.steal_for_clear();
  reset_all(worker, schema, audit);
  return 0;
}

PyMethodDef engine_methods[] = {
    method<Engine, engine_set_schema>("set_schema", "set_schema($self, schema)\n--\n\n"),
    method<Engine, engine_set_audit_system>("set_audit_system", "set_audit_system($self, audit)\n--\n\n"),
    method<Engine, engine_set_strict_mode>("set_strict_mode", "set_strict_mode($self, strict)\n--\n\n"),
    method<Engine, engine_attach_worker>("attach_worker", "attach_worker($self, worker)\n--\n\n"),
    method<Engine, engine_report_success>("report_success", "report_success($self, process_name)\n--\n\n"),
    method<Engine, engine_report_conflict>("report_conflict", "report_conflict($self, process_name)\n--\n\n"),
    method<Engine, engine_transaction>("transaction", "transaction($self, write_timeout_ms=5000)\n--\n\n"),
    method<Engine, engine_commit_state>("commit_state", "commit_state($self, state)\n--\n\n"),
    method<Engine, engine_compare_and_swap>(
        "compare_and_swap",
        "compare_and_swap($self, expected_version, data=None, heavy=None, signal=None, requester=None)\n--\n\n"),
    method_noargs<Engine, engine_process_outbox>("process_outbox", "process_outbox($self)\n--\n\n"),
    method<Engine, engine_execute_process_async>("execute_process_async",
                                                 "execute_process_async($self, name, func)\n--\n\n"),
    {},
};

PyGetSetDef engine_getset[] = {
    readonly<Engine, engine_get_state>("state"),
    {},
};

// ---------------------------------------------------------------------------
// Transaction

using Clock = std::chrono::steady_clock;

// The pending writes of one zone. Transactions mostly write a key or two: up
// to kInline writes with exact `str` keys are kept here without a dict, which
// would cost more than the rest of the transaction's bookkeeping. More
// writes, other keys, a non-dict argument, or a caller asking for the
// container (`pending_data`) turn it into the dict that `dict.update` calls
// would have built, with the same keys, values and order.
class PendingZone {
 public:
  static constexpr std::size_t kInline = 4;

  // The container as a dict, created on first use; it stays the container.
  PyObject* dict() {
    if (!dict_) {
      Ref d = Ref::check(PyDict_New());
      for (std::size_t i = 0; i < count_; ++i) {
        check(PyDict_SetItem(d.get(), writes_[i].key.get(), writes_[i].value.get()));
      }
      dict_ = std::move(d);
      release_writes();
    }
    return dict_.get();
  }

  // pending.update(changes), as dict.update would do it.
  void merge(PyObject* changes) {
    if (PyDict_CheckExact(changes)) {
      if (!dict_ && merge_inline(changes)) return;
      check(PyDict_Update(dict(), changes));
      return;
    }
    // Mappings and iterables of pairs go through dict.update itself.
    Ref r = Ref::check(PyObject_CallMethodObjArgs(dict(), names().update.get(), changes, nullptr));
  }

  // The one write held, when that is all this zone holds.
  const ZoneWrite* only_write() const noexcept { return !dict_ && count_ == 1 ? &writes_[0] : nullptr; }
  bool untouched() const noexcept { return !dict_ && count_ == 0; }

  ZoneChanges changes() const {
    if (dict_) return ZoneChanges(dict_.get());
    return ZoneChanges(std::span<const ZoneWrite>(writes_.data(), count_));
  }

  int traverse(visitproc visit, void* arg) const {
    for (std::size_t i = 0; i < count_; ++i) Py_VISIT(writes_[i].value.get());
    Py_VISIT(dict_.get());
    return 0;
  }

  // Releases what the zone holds, for a transaction being freed.
  void release_references() { clear().reset(); }

  // Empties the container; the caller releases what it returns.
  Ref clear() {
    release_writes();
    return std::move(dict_);
  }

 private:
  // Applies a plain dict to the inline writes; false, with nothing lost, when
  // they cannot hold it (the caller then merges into a dict: writes already
  // applied are applied again with the same values, in the same order).
  // Only exact `str` keys are taken, so comparing them runs no Python code.
  bool merge_inline(PyObject* changes) {
    // Replaced values are released once the walk is over: a finaliser may
    // change `changes`. Its keys are distinct, so each slot is replaced once.
    std::array<UnwindableRef, kInline> replaced;
    std::size_t nreplaced = 0;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(changes, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      ZoneWrite* slot = find(key);
      if (slot == nullptr) {
        if (count_ == kInline) return false;
        slot = &writes_[count_++];
        slot->key = Ref::borrow(key);
      } else {
        replaced[nreplaced++] = std::move(slot->value);
      }
      slot->value = Ref::borrow(value);
    }
    return true;
  }

  ZoneWrite* find(PyObject* key) {
    for (std::size_t i = 0; i < count_; ++i) {
      PyObject* k = writes_[i].key.get();
      if (k == key || PyUnicode_Compare(k, key) == 0) return &writes_[i];
    }
    return nullptr;
  }

  void release_writes() {
    std::array<ZoneWrite, kInline> gone;
    const std::size_t n = std::exchange(count_, 0);
    for (std::size_t i = 0; i < n; ++i) gone[i] = std::move(writes_[i]);
    for (std::size_t i = 0; i < n; ++i) release(gone[i].key, gone[i].value);
  }

  std::array<ZoneWrite, kInline> writes_{};
  std::size_t count_ = 0;
  Ref dict_;
};

// The signal list and the outbox list are created on first use.
struct Tx {
  Tx(Ref owner, std::uint64_t timeout_ms) noexcept : engine(std::move(owner)), write_timeout_ms(timeout_ms) {}

  Ref engine;
  std::uint64_t write_timeout_ms;
  PendingZone data;
  PendingZone heavy;
  Ref pending_signal_;  // list, or null while empty and never handed out
  MessageListRef outbox_;
  std::optional<Clock::time_point> start;
  BorrowFlag borrow;

  void release_references() {
    reset_all(engine, pending_signal_);
    data.release_references();
    heavy.release_references();
    outbox_.reset();
  }

  PyObject* pending_signal() {
    if (!pending_signal_) pending_signal_ = Ref::check(PyList_New(0));
    return pending_signal_.get();
  }
  const MessageListRef& outbox() {
    if (!outbox_) outbox_ = MessageListRef::create();
    return outbox_;
  }
};

Ref new_transaction(Ref engine, std::uint64_t write_timeout_ms) {
  return create<Tx>(transaction_type(), std::move(engine), write_timeout_ms);
}

std::uint64_t timeout_arg(PyObject* o) { return o ? arg_int<std::uint64_t>(o, "write_timeout_ms") : 5000; }

PyObject* tx_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<2> sig{"Transaction", {"engine", "write_timeout_ms"}};
    auto a = parse(sig, args, kwargs);
    Ref engine = !absent(a[0]) ? Ref::borrow(arg_engine(a[0], "engine")) : Ref();
    std::uint64_t timeout = timeout_arg(a[1]);
    if (!engine) engine = new_engine();
    return new_transaction(std::move(engine), timeout);
  });
}

Ref engine_transaction(PyObject* self, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow use(e.borrow);
  static const Signature<1> sig{"transaction", {"write_timeout_ms"}};
  auto a = parse(sig, args, nargs, kwnames);
  return new_transaction(Ref::borrow(self), timeout_arg(a[0]));
}

Ref tx_enter(PyObject* self, Tx& tx) {
  ExclusiveBorrow use(tx.borrow);
  tx.start = Clock::now();
  return Ref::borrow(self);
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// "Schema Violation: <type qualname>: <str(exc)>" raised from the pending
// exception, which becomes its cause.
[[noreturn]] void raise_schema_violation() {
  Ref cause = take_pending_error();
  if (!cause) throw ErrorAlreadySet{};
  std::string message = "Schema Violation: ";
  PyObject* cause_type = reinterpret_cast<PyObject*>(Py_TYPE(cause.get()));
  Ref qualname = Ref::steal(PyObject_GetAttr(cause_type, names().dunder_qualname.get()));
  if (!qualname) {
    pass_on_non_ordinary_error();
    PyErr_Clear();
  }
  message += qualname && PyUnicode_Check(qualname.get()) ? message_text(qualname.get()) : type_name(cause.get());
  message += ": ";
  Ref text = Ref::steal(PyObject_Str(cause.get()));
  if (text) {
    message += message_text(text.get());
  } else {
    pass_on_non_ordinary_error();
    PyErr_Clear();
    message += "<exception str() failed>";
  }
  Ref message_object = to_py(message);
  raise_chained(exc::schema_violation_error(), message_object.get(), std::move(cause), Chain::cause);
}

// Runs the schema's model_validate on the new data zone, holding the schema
// slot while the validator runs; the caller holds shared use of the engine.
// Ordinary errors of the validator become SchemaViolationError; anything else
// (Ctrl-C, SystemExit) propagates as itself. Either way nothing is committed.
void validate_schema(Engine& e, const StateValue& next) {
  // No schema, nothing to hold: reading the slot with the interpreter lock
  // held is safe, and a set_schema racing with this commit simply comes after.
  if (e.schema.peek() == nullptr) return;
  HeldSlot::Guard schema(e.schema);
  if (schema.get() == nullptr) return;
  Ref validator = Ref::borrow(schema.get());
  Ref data = zone_dict(next, kDataZone);
  Ref result = Ref::steal(
      PyObject_CallMethodObjArgs(validator.get(), names().model_validate.get(), data.get(), nullptr));
  if (result) return;
  pass_on_non_ordinary_error();
  raise_schema_violation();
}

// A transaction with one write, no schema and no signals commits in place
// when it can (advance_in_place). The caller holds the commit lock.
bool commit_in_place(Engine& e, Tx& tx, Ref& displaced) {
  if (e.schema.peek() != nullptr) return false;
  if (tx.pending_signal_ && PyList_Size(tx.pending_signal_.get()) != 0) return false;
  const bool data = tx.heavy.untouched();
  const ZoneWrite* write = data ? tx.data.only_write() : tx.data.untouched() ? tx.heavy.only_write() : nullptr;
  if (write == nullptr) return false;
  ExclusiveBorrow engine_commit(e.borrow);
  return advance_in_place(e, data, *write, displaced);
}

Ref tx_exit(PyObject*, Tx& tx, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow use(tx.borrow);
  static const Signature<3> sig{"__exit__", {"_exc_type", "_exc_value", "_traceback"}};
  auto a = parse(sig, args, nargs, kwnames);
  if (!absent(a[0])) return none();  // an exception leaves the block: nothing happens

  if (tx.start && elapsed_ms(*tx.start) > tx.write_timeout_ms) {
    raise(exc::write_timeout_error(), "Transaction timed out after " + std::to_string(elapsed_ms(*tx.start)) +
                                          "ms (limit " + std::to_string(tx.write_timeout_ms) + "ms)");
  }
  Engine& e = engine_of(tx.engine.get());
  refuse_reentry(e.borrow);
  UnwindableRef previous, displaced;  // released last, after the lock and the borrows
  HeldLock::Guard commit(e.commit);
  if (commit_in_place(e, tx, displaced)) {
    if (tx.outbox_) tx.outbox_->move_all_to(*e.outbox);
    return none();
  }
  Ref next;
  {
    // Python code runs while the successor is built (a signal value's
    // __str__, the validator): with shared use of the engine held, a commit
    // from there fails as any exclusive re-entry does.
    SharedBorrow building(e.borrow);
    Ref current = e.state;
    // A container never created is empty: passing none writes the same nothing.
    next = update_state(state_value(current.get()), tx.data.changes(), tx.heavy.changes(), tx.pending_signal_.get());
    validate_schema(e, state_value(next.get()));
  }
  ExclusiveBorrow engine_commit(e.borrow);
  previous = install_state(e, std::move(next));
  if (tx.outbox_) tx.outbox_->move_all_to(*e.outbox);  // transaction's list, then the engine's
  return none();
}

Ref tx_update(PyObject*, Tx& tx, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow use(tx.borrow);
  static const Signature<3> sig{"update", {"data", "heavy", "signal"}};
  auto a = parse(sig, args, nargs, kwnames);
  if (!absent(a[0])) tx.data.merge(a[0]);
  if (!absent(a[1])) tx.heavy.merge(a[1]);
  if (!absent(a[2])) check(PyList_Append(tx.pending_signal(), a[2]));
  return none();
}

Ref tx_get_shadow(PyObject*, Tx& tx, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow use(tx.borrow);
  static const Signature<2> sig{"get_shadow", {"val", "_path"}, 1};
  auto a = parse(sig, args, nargs, kwnames);
  optional_arg(a[1], "_path", arg_str_object);
  return deepcopy(a[0]);
}

Ref tx_log_internal(PyObject*, Tx& tx, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow use(tx.borrow);
  static const Signature<6> sig{
      "log_internal", {"_path", "_op", "_new_val", "_old_val", "_obj_ref", "_key"}, 2};
  auto a = parse(sig, args, nargs, kwnames);
  arg_str_object(a[0], "_path");
  arg_str_object(a[1], "_op");
  optional_arg(a[5], "_key", arg_str_object);
  return none();  // reports are accepted and not kept
}

Ref tx_pending_data(PyObject*, Tx& tx) { return Ref::borrow(tx.data.dict()); }
Ref tx_pending_heavy(PyObject*, Tx& tx) { return Ref::borrow(tx.heavy.dict()); }
Ref tx_pending_signal(PyObject*, Tx& tx) { return Ref::borrow(tx.pending_signal()); }
Ref tx_write_timeout(PyObject*, Tx& tx) { return to_py_u64(tx.write_timeout_ms); }

using Collector = ListFront;

Ref tx_outbox(PyObject*, Tx& tx) { return create<Collector>(outbox_collector_type(), tx.outbox()); }

int tx_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Tx& tx = payload<Tx>(self);
  Py_VISIT(tx.engine.get());
  if (int r = tx.data.traverse(visit, arg)) return r;
  if (int r = tx.heavy.traverse(visit, arg)) return r;
  Py_VISIT(tx.pending_signal_.get());
  Py_VISIT(tx.outbox_.object());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int tx_clear(PyObject* self) {
  Tx& tx = payload<Tx>(self);
  // The engine and the signal are taken out before the zones are emptied
  // (which releases their inline writes), so a finaliser run there finds
  // them gone.
  Ref engine = std::move(tx.engine), signal = std::move(tx.pending_signal_);
  Ref data = tx.data.clear(), heavy = tx.heavy.clear();
  reset_all(engine, data, heavy, signal);
  return 0;
}

PyMethodDef tx_methods[] = {
    method_noargs<Tx, tx_enter>("__enter__", "__enter__($self)\n--\n\n"),
    method<Tx, tx_exit>("__exit__", "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"),
    method<Tx, tx_update>("update", "update($self, data=None, heavy=None, signal=None)\n--\n\n"),
    method<Tx, tx_get_shadow>("get_shadow",
                              "get_shadow($self, val, _path=None)\n--\n\nInternal: Get shadow copy for CoW/Tracking"),
    method<Tx, tx_log_internal>("log_internal",
                                "log_internal($self, _path, _op, _new_val=None, _old_val=None, _obj_ref=None, "
                                "_key=None)\n--\n\nInternal: Log operation for Audit"),
    {},
};

PyGetSetDef tx_getset[] = {
    readonly<Tx, tx_pending_data>("pending_data"),
    readonly<Tx, tx_pending_heavy>("pending_heavy"),
    readonly<Tx, tx_pending_signal>("pending_signal"),
    readonly<Tx, tx_write_timeout>("write_timeout_ms"),
    readonly<Tx, tx_outbox>("outbox"),
    {},
};

// ---------------------------------------------------------------------------
// OutboxCollector: a write-only front for a transaction's message list.

Ref collector_add(PyObject*, Collector& c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_outbox_msg(*c.list, args, nargs, kwnames);
}

PyMethodDef collector_methods[] = {
    method<Collector, collector_add>("add", "add($self, msg)\n--\n\n"),
    {},
};

}  // namespace

PyObject* engine_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.KavexEngine",
      .doc = "KavexEngine()\n--\n\n",
      .basicsize = static_cast<int>(sizeof(Instance<Engine>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .methods = engine_methods,
      .getset = engine_getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&engine_new)},
                {Py_tp_traverse, reinterpret_cast<void*>(&engine_traverse)},
                {Py_tp_clear, reinterpret_cast<void*>(&engine_clear)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Engine>)}},
  });
}

PyObject* transaction_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.Transaction",
      .doc = "Transaction(engine=None, write_timeout_ms=5000)\n--\n\n",
      .basicsize = static_cast<int>(sizeof(Instance<Tx>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .methods = tx_methods,
      .getset = tx_getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&tx_new)},
                {Py_tp_traverse, reinterpret_cast<void*>(&tx_traverse)},
                {Py_tp_clear, reinterpret_cast<void*>(&tx_clear)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Tx>)}},
  });
}

PyObject* outbox_collector_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.OutboxCollector",
      .doc = "Helper to collect outbox messages in Transaction",
      .basicsize = static_cast<int>(sizeof(Instance<Collector>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .methods = collector_methods,
      .slots = {{Py_tp_traverse, reinterpret_cast<void*>(&list_front_traverse)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Collector>)}},
      .constructible = false,
  });
}

bool is_transaction(PyObject* o) { return reinterpret_cast<PyObject*>(Py_TYPE(o)) == transaction_type(); }

namespace {

// Runs `body` with the transaction used as `use` says.
template <class F>
auto with_transaction(PyObject* tx, TxUse use, F&& body) {
  BorrowFlag& flag = payload<Tx>(tx).borrow;
  if (use == TxUse::Exclusive) {
    ExclusiveBorrow held(flag);
    return body();
  }
  SharedBorrow held(flag);
  return body();
}

}  // namespace

void transaction_log(PyObject* tx, const MutationReport&, TxUse use) {
  with_transaction(tx, use, [] {});  // reports are accepted and not kept, as by log_internal
}

Ref transaction_shadow(PyObject* tx, PyObject* value, TxUse use) {
  return with_transaction(tx, use, [&] { return deepcopy(value); });
}

}  // namespace kavex
