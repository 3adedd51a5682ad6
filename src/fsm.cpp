#include "fsm.hpp"

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/flux.hpp"
#include "core/flux_graph.hpp"
#include "core/phase_machine.hpp"
#include "core/yaml_tree.hpp"
#include "fsm_conditions.hpp"
#include "py/allow_threads.hpp"
#include "py/convert.hpp"
#include "py/enumeration.hpp"
#include "py/errors.hpp"
#include "py/names.hpp"
#include "py/stdlib.hpp"
#include "py/type_builder.hpp"

namespace kavex {

namespace {

using namespace py;
using flux::Phase;

// ---------------------------------------------------------------------------
// FSMState

constexpr const char* kFsmStateName = "kavex_core.FSMState";
// The members are the phases, named as in debug lines (the names are
// literals, so their views end in a NUL).
constexpr EnumMember kPhases[] = {
    {flux::kPhaseNames[0].data(), 0}, {flux::kPhaseNames[1].data(), 1}, {flux::kPhaseNames[2].data(), 2},
    {flux::kPhaseNames[3].data(), 3}, {flux::kPhaseNames[4].data(), 4},
};
static_assert(std::size(kPhases) == flux::kPhaseNames.size());

const EnumMember& member_of(Phase phase) noexcept { return kPhases[static_cast<std::size_t>(phase)]; }

// A new FSMState object for `phase`.
Ref phase_value(Phase phase) { return new_enum_member(fsm_state_type(), kFsmStateName, member_of(phase)); }

// ---------------------------------------------------------------------------
// Helpers

PyObject* asyncio_module() {
  static PyObject* kept = nullptr;
  return kept_module(kept, names().asyncio.get());
}

void debug_line(std::string text) {
  text.insert(0, "[FLUX-DEBUG] ");
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// The engine

// Everything an engine is built from, made before the engine object exists
// so that constructing it in place cannot fail.
struct EngineParts {
  flux::Workflow workflow;
  std::optional<flux::Graph> graph;  // simulate's `nodes` graph, when the document has one
  std::uint32_t max_ops = 10000;
  bool debug = false;
  // Filled on first use, one slot per process step (its name as a Python
  // string), per step condition and per graph condition (the compiled
  // condition), and per graph name (the string the path lists). The arrays
  // never change size, so a slot stays put while Python code runs.
  std::vector<Ref> process_names, condition_codes, graph_names, graph_codes;
};

struct Engine : EngineParts {
  explicit Engine(EngineParts&& parts) noexcept : EngineParts(std::move(parts)) {}

  flux::PhaseMachine<Ref> machine;

  template <class Visit>
  void for_each_reference(Visit&& visit) const {
    for (const auto* slots : {&process_names, &condition_codes, &graph_names, &graph_codes}) {
      for (const Ref& ref : *slots) visit(ref);
    }
  }

  // Releases every reference with Ref::reset: an observer's release may run
  // any code. The engine stays usable (the caches fill again).
  void release_references() {
    std::vector<Ref> observers = machine.take_observers();
    release_each(observers);
    for (auto* slots : {&process_names, &condition_codes, &graph_names, &graph_codes}) release_each(*slots);
  }
};

// The operation limit was reached (a run's count, or a simulated path's length).
[[noreturn]] void raise_safety_trip(std::uint32_t max_ops) {
  raise(PyExc_RuntimeError,
        "Flux Safety Trip: Exceeded " + std::to_string(max_ops) + " operations. Check for infinite loops.");
}

// Evaluates a condition with the engine's debug lines around it.
bool condition_holds(const Engine& e, const std::string& text, Ref& code, PyObject* ctx) {
  if (e.debug) debug_line("Evaluating condition: '" + text + "'");
  const bool truth = conditions::evaluate(text, code, ctx);
  if (e.debug) debug_line(truth ? "Condition result: true" : "Condition result: false");
  return truth;
}

void notify(PyObject* observer, Phase old_phase, Phase new_phase) {
  // An observer's ordinary failure (an Exception), or a failure to build its
  // arguments, is dropped, after the handler (dropping it runs finalisers).
  bool failed = false;
  try {
    Ref old_value = phase_value(old_phase);
    Ref new_value = phase_value(new_phase);
    Ref result = Ref::check(PyObject_CallFunctionObjArgs(observer, old_value.get(), new_value.get(), nullptr));
  } catch (const ErrorAlreadySet&) {
    failed = true;
  }
  if (failed) {
    pass_on_non_ordinary_error();  // Ctrl-C and SystemExit are not dropped
    PyErr_Clear();
  }
}

// Moves the machine to `next`, records it, and tells every observer
// registered so far (with no lock held).
void transition(Engine& e, Phase next) {
  auto move = e.machine.move_to(next);
  // Each observer is released once told. When telling one fails (Ctrl-C),
  // the rest are released here, in a frame that can unwind, rather than by
  // the vector's destructor: if the engine was cleared meanwhile, these are
  // the last references. The release runs after the handler (errors.hpp).
  bool failed = false;
  try {
    for (Ref& observer : move.observers) {
      notify(observer.get(), move.old_phase, next);
      observer.reset();
    }
  } catch (const ErrorAlreadySet&) {
    failed = true;
  }
  if (failed) {
    release_each(move.observers);
    throw ErrorAlreadySet{};
  }
  if (e.debug) {
    debug_line(std::string("FSM State: ").append(flux::phase_name(move.old_phase)).append(" -> ").append(
        flux::phase_name(next)));
  }
}

// One synchronous run of the step tree.
class Run {
 public:
  Run(Engine& e, PyObject* ctx, PyObject* executor)
      : e_(e), ctx_(ctx), executor_(executor), executed_(Ref::check(PyList_New(0))) {}

  void steps(const std::vector<flux::Step>& list) {
    for (const flux::Step& step : list) run(step);
  }
  Ref executed() && { return std::move(executed_); }

 private:
  // Counts one operation; past the engine's limit the run ends.
  void count() {
    if (++ops_ > e_.max_ops) {
      raise_safety_trip(e_.max_ops);
    }
  }

  bool condition(const flux::Step& step) {
    return condition_holds(e_, step.text, e_.condition_codes[step.slot], ctx_);
  }

  void run(const flux::Step& step) {
    count();
    if (e_.debug) debug_line("Op #" + std::to_string(ops_) + ": " + flux::render_step(step));
    switch (step.kind) {
      case flux::StepKind::Process:
        process(step);
        break;
      case flux::StepKind::While:
        while (condition(step)) {
          // A loop without a body still costs one operation per pass, so the
          // limit ends it like any other loop.
          if (step.body.empty()) {
            count();
          } else {
            steps(step.body);
          }
        }
        break;
      case flux::StepKind::If:
        steps(condition(step) ? step.body : step.alt);
        break;
      case flux::StepKind::Run:
        steps(step.body);
        break;
    }
  }

  void process(const flux::Step& step) {
    Ref& slot = e_.process_names[step.slot];
    if (!slot) slot = to_py(step.text);
    Ref name = slot;  // the slot may be emptied while the executor runs
    Ref result = Ref::check(PyObject_CallFunctionObjArgs(executor_, name.get(), nullptr));
    if (is_coroutine(result.get())) await_on_loop(std::move(result));
    check(PyList_Append(executed_.get(), name.get()));
  }

  static bool is_coroutine(PyObject* result) {
    // None, what most processes return, is never a coroutine: the answer is
    // known without a call into asyncio.
    if (result == Py_None) return false;
    Ref answer = Ref::check(PyObject_CallMethodObjArgs(asyncio_module(), names().iscoroutine.get(), result, nullptr));
    const int truth = PyObject_IsTrue(answer.get());
    check(truth);
    return truth != 0;
  }

  // Runs the coroutine on the loop found under "_loop" and blocks this thread
  // until it has finished there.
  void await_on_loop(Ref coroutine) {
    const Names& n = names();
    PyObject* found = PyDict_GetItemWithError(ctx_, n.loop_entry.get());
    if (found == nullptr) {
      if (PyErr_Occurred()) throw ErrorAlreadySet{};
      raise(PyExc_RuntimeError,
            "Async process returned coroutine but '_loop' missing in context. "
            "Ensure you used execute_async() or provided '_loop'.");
    }
    Ref loop = Ref::borrow(found);
    transition(e_, Phase::WaitingIO);
    Ref future = Ref::check(PyObject_CallMethodObjArgs(asyncio_module(), n.run_coroutine_threadsafe.get(),
                                                       coroutine.get(), loop.get(), nullptr));
    Ref done = Ref::check(PyObject_CallMethodObjArgs(future.get(), n.result.get(), nullptr));
    transition(e_, Phase::Running);
  }

  Engine& e_;
  PyObject* ctx_;
  PyObject* executor_;
  std::uint64_t ops_ = 0;  // 64 bits: cannot wrap before passing any 32-bit limit
  Ref executed_;
};

// Moves the machine to Failed with the run's exception put aside meanwhile.
void fail(Engine& e) {
  Ref error = take_pending_error();
  transition(e, Phase::Failed);
  restore_error(std::move(error));
}

Ref run_workflow(Engine& e, PyObject* ctx, PyObject* executor) {
  Ref executed;
  bool failed = false;
  try {
    // An observer interrupted at the start (Ctrl-C) fails the run too.
    transition(e, Phase::Running);
    Run run(e, ctx, executor);
    run.steps(e.workflow.steps);
    executed = std::move(run).executed();
  } catch (const ErrorAlreadySet&) {
    failed = true;
  } catch (const std::exception&) {
    set_error_from_current_exception();
    failed = true;
  }
  // The Failed observers run after the handler has ended (errors.hpp).
  if (failed) {
    fail(e);
    throw ErrorAlreadySet{};
  }
  transition(e, Phase::Complete);
  return executed;
}

// ---------------------------------------------------------------------------
// Construction

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<3> sig{"WorkflowEngine", {"yaml_config", "max_ops", "debug"}, 1};
    auto a = parse(sig, args, kwargs);
    std::string_view text = arg_str(a[0], "yaml_config");
    EngineParts parts;
    if (a[1] != nullptr) parts.max_ops = arg_int<std::uint32_t>(a[1], "max_ops");
    if (a[2] != nullptr) parts.debug = arg_bool(a[2], "debug");

    // Reading, parsing and indexing touch no Python object: other threads
    // run meanwhile. `text` stays valid, since the caller's arguments hold
    // the string. Any other failure (out of memory) is carried back to the
    // interpreter lock. The document itself is not kept: the step tree and
    // the graph hold all that runs and simulations read.
    const std::string error = allow_threads([&] {
      try {
        const yaml::Node document = yaml::read_document(text);
        parts.workflow = flux::parse_workflow(document);
        parts.graph = flux::Graph::build(document);
      } catch (const yaml::Error& err) {
        return std::string("Invalid YAML: ") + err.what();
      } catch (const flux::ParseError& err) {
        return std::string("Parse error: ") + err.what();
      }
      return std::string();
    });
    if (!error.empty()) raise(PyExc_ValueError, error);

    if (parts.debug) debug_line("Parsed " + std::to_string(parts.workflow.steps.size()) + " top-level steps");
    parts.process_names.resize(parts.workflow.process_slots);
    parts.condition_codes.resize(parts.workflow.condition_slots);
    if (parts.graph) {
      parts.graph_names.resize(parts.graph->name_count());
      parts.graph_codes.resize(parts.graph->condition_count());
    }
    return create<Engine>(reinterpret_cast<PyObject*>(type), std::move(parts));
  });
}

// ---------------------------------------------------------------------------
// Methods

Ref engine_execute(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<2> sig{"execute", {"ctx", "executor"}, 2};
  auto a = parse(sig, args, nargs, kwnames);
  PyObject* ctx = arg_dict(a[0], "ctx");
  return run_workflow(e, ctx, a[1]);
}

Ref engine_execute_async(PyObject* self, Engine&, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<2> sig{"execute_async", {"ctx", "executor"}, 2};
  auto a = parse(sig, args, nargs, kwnames);
  PyObject* ctx = arg_dict(a[0], "ctx");
  const Names& n = names();
  PyObject* asyncio = asyncio_module();
  Ref loop = Ref::check(PyObject_CallMethodObjArgs(asyncio, n.get_running_loop.get(), nullptr));
  // The run sees a copy of the context with the loop added; the caller's
  // dict is left as it was.
  Ref copy = Ref::check(PyDict_New());
  check(PyDict_Update(copy.get(), ctx));
  check(PyDict_SetItem(copy.get(), n.loop_entry.get(), loop.get()));
  Ref execute = Ref::check(PyObject_GetAttr(self, n.execute.get()));
  return Ref::check(PyObject_CallMethodObjArgs(asyncio, n.to_thread.get(), execute.get(), copy.get(), a[1], nullptr));
}

// Follows the `nodes` graph from its `start` entry. The path lists one
// string per graph name, made once per engine.
Ref simulate_graph(Engine& e, PyObject* ctx) {
  const flux::Graph& graph = *e.graph;
  Ref path = Ref::check(PyList_New(0));
  try {
    graph.walk(
        e.max_ops,
        [&](std::uint32_t id) {
          Ref& name = e.graph_names[id];
          if (!name) name = to_py(graph.name(id));
          check(PyList_Append(path.get(), name.get()));
        },
        [&](std::uint32_t slot, const std::string& text) { return condition_holds(e, text, e.graph_codes[slot], ctx); },
        [] { check(PyErr_CheckSignals()); });
  } catch (const flux::GraphError& err) {
    raise(PyExc_ValueError, err.what());
  } catch (const flux::WalkLimit&) {
    raise_safety_trip(e.max_ops);
  }
  return path;
}

Ref engine_simulate(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"simulate", {"ctx"}, 1};
  auto a = parse(sig, args, nargs, kwnames);
  PyObject* ctx = arg_dict(a[0], "ctx");
  if (e.graph) return simulate_graph(e, ctx);
  return list_of(flux::linear_names(e.workflow.steps), [](const std::string* name) { return to_py(*name); });
}

Ref engine_add_state_observer(PyObject*, Engine& e, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"add_state_observer", {"callback"}, 1};
  auto a = parse(sig, args, nargs, kwnames);
  Ref callback = Ref::borrow(a[0]);
  e.machine.add_observer(callback);  // a copy: ours is released here if the append fails
  return none();
}

Ref engine_fsm_state(PyObject*, Engine& e) { return phase_value(e.machine.current()); }

Ref engine_state_history(PyObject*, Engine& e) { return list_of(e.machine.history(), phase_value); }

int engine_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  const Engine& e = payload<Engine>(self);
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  int status = 0;
  auto visit_ref = [&](const Ref& ref) {
    if (status == 0 && ref) status = visit(ref.get(), arg);
  };
  e.for_each_reference(visit_ref);
  // Observers are only touched with the interpreter lock held and without
  // calling Python code under their mutex, so nobody else holds it now.
  e.machine.for_each_observer(visit_ref);
  return status;
}

int engine_clear(PyObject* self) {
  return guard_status([&] { payload<Engine>(self).release_references(); });
}

PyMethodDef engine_methods[] = {
    method<Engine, engine_execute>(
        "execute",
        "execute($self, ctx, executor)\n--\n\n"
        "Execute the workflow using the provided executor callback.\n\n"
        "Args:\n"
        "    ctx: PyDict - Context for condition evaluation (e.g., {\"domain\": {...}, \"global\": {...}})\n"
        "    executor: Callable[[str], None] - Function to execute a process by name\n\n"
        "Returns:\n"
        "    List of executed process names (for debugging/logging)"),
    method<Engine, engine_execute_async>(
        "execute_async",
        "execute_async($self, ctx, executor)\n--\n\n"
        "Execute the workflow asynchronously.\n"
        "Wraps the synchronous execution in a thread (asyncio.to_thread) to avoid blocking the event loop.\n"
        "Handles FSM state transitions correctly for async steps by blocking the worker thread."),
    method<Engine, engine_simulate>("simulate",
                                    "simulate($self, ctx)\n--\n\n"
                                    "Legacy method for backward compatibility with existing tests.\n"
                                    "Returns the simulated execution path without actually executing."),
    method<Engine, engine_add_state_observer>("add_state_observer",
                                              "add_state_observer($self, callback)\n--\n\n"
                                              "Add an observer callback for state changes.\n"
                                              "Callback signature: (old_state, new_state) -> None"),
    {},
};

PyGetSetDef engine_getset[] = {
    readonly<Engine, engine_fsm_state>("fsm_state", "Get current FSM state."),
    readonly<Engine, engine_fsm_state>("state", "Alias for fsm_state (for test compatibility)."),
    readonly<Engine, engine_state_history>("state_history", "Get state transition history."),
    {},
};

}  // namespace

PyObject* workflow_engine_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.WorkflowEngine",
      .doc = "WorkflowEngine(yaml_config, max_ops=10000, debug=False)\n--\n\n",
      .basicsize = static_cast<int>(sizeof(Instance<Engine>)),
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
      .methods = engine_methods,
      .getset = engine_getset,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&engine_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Engine>)},
                {Py_tp_traverse, reinterpret_cast<void*>(&engine_traverse)},
                {Py_tp_clear, reinterpret_cast<void*>(&engine_clear)}},
  });
}

PyObject* fsm_state_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = build_enum(kFsmStateName,
                      "FSM State for Workflow execution tracking.\n"
                      "Supports: Pending -> Running -> WaitingIO -> Complete/Failed",
                      kPhases)
               .release();
  }
  return type;
}

}  // namespace kavex
