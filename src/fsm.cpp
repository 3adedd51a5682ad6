#include "fsm.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/flux.hpp"
#include "core/flux_graph.hpp"
#include "core/yaml_tree.hpp"
#include "py/allow_threads.hpp"
#include "py/convert.hpp"
#include "py/enumeration.hpp"
#include "py/errors.hpp"
#include "py/type_builder.hpp"

namespace kavex {

namespace {

using namespace py;

// ---------------------------------------------------------------------------
// FSMState

enum class Phase : std::uint8_t { Pending, Running, WaitingIO, Complete, Failed };

constexpr const char* kFsmStateName = "kavex_core.FSMState";
constexpr EnumMember kPhases[] = {
    {"Pending", 0}, {"Running", 1}, {"WaitingIO", 2}, {"Complete", 3}, {"Failed", 4},
};

const EnumMember& member_of(Phase phase) noexcept { return kPhases[static_cast<std::size_t>(phase)]; }

// A new FSMState object for `phase`.
Ref phase_value(Phase phase) { return new_enum_member(fsm_state_type(), kFsmStateName, member_of(phase)); }

// ---------------------------------------------------------------------------
// Names and modules used on every run, created once per process.

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw ErrorAlreadySet{};
  return s;
}

constexpr const char* kSafeBuiltins[] = {"len", "int", "float", "str", "bool", "abs", "min", "max", "sum"};

struct FluxNames {
  PyObject* safe[std::size(kSafeBuiltins)];
  PyObject* true_name = intern("True");
  PyObject* false_name = intern("False");
  PyObject* none_name = intern("None");
  PyObject* dunder_builtins = intern("__builtins__");
  PyObject* loop_key = intern("_loop");
  PyObject* iscoroutine = intern("iscoroutine");
  PyObject* builtins = intern("builtins");
  PyObject* asyncio = intern("asyncio");
  PyObject* ast = intern("ast");

  FluxNames() {
    for (std::size_t i = 0; i < std::size(kSafeBuiltins); ++i) safe[i] = intern(kSafeBuiltins[i]);
  }
};

// The names live for the rest of the process, like the type objects.
const FluxNames& flux_names() {
  static const FluxNames* cached = nullptr;
  if (cached == nullptr) cached = new FluxNames();
  return *cached;
}

// `import name`: a module already in sys.modules costs one lookup.
Ref module(PyObject* name) {
  if (PyObject* loaded = PyImport_GetModule(name)) return Ref::steal(loaded);
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
  return Ref::check(PyImport_Import(name));
}

// The standard modules used on every run, imported once and kept for the
// life of the process, like the names above.
PyObject* asyncio_module() {
  static PyObject* kept = nullptr;
  if (kept == nullptr) kept = module(flux_names().asyncio).release();
  return kept;
}

// The namespace of the builtins module (borrowed: the module is kept).
PyObject* builtins_namespace() {
  static PyObject* kept = nullptr;
  if (kept == nullptr) {
    Ref builtins = module(flux_names().builtins);
    kept = PyModule_GetDict(builtins.release());
  }
  return kept;
}

Ref call_method(PyObject* object, PyObject* name, PyObject* arg1 = nullptr, PyObject* arg2 = nullptr) {
  Ref fn = Ref::check(PyObject_GetAttr(object, name));
  return Ref::check(PyObject_CallFunctionObjArgs(fn.get(), arg1, arg2, nullptr));
}

Ref call_method(PyObject* object, const char* name, PyObject* arg1 = nullptr, PyObject* arg2 = nullptr,
                PyObject* arg3 = nullptr) {
  Ref fn = Ref::check(PyObject_GetAttrString(object, name));
  return Ref::check(PyObject_CallFunctionObjArgs(fn.get(), arg1, arg2, arg3, nullptr));
}

void debug_line(std::string text) {
  text.insert(0, "[FLUX-DEBUG] ");
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The Python exception in flight, put aside while Python code (observers)
// runs, and restored afterwards. Held in Refs: a thread ended at interpreter
// exit inside an observer unwinds through here without the interpreter lock,
// and must leave the exception to the ending process.
class PendingError {
 public:
  PendingError() noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  void restore() noexcept { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

 private:
  Ref type_, value_, traceback_;
};

// ---------------------------------------------------------------------------
// Conditions

// Attributes a condition may not read: every name beginning with two
// underscores (the road from any object to every class of the interpreter),
// the frame and code attributes of generators, coroutines, tracebacks and
// frames, and `format` / `format_map`: str.format reads the attribute chains
// written inside its format string at run time, out of sight of this check.
bool forbidden_attribute(std::string_view name) noexcept {
  static constexpr std::string_view frame_attributes[] = {
      "gi_frame", "gi_code",   "cr_frame", "cr_code",    "ag_frame", "ag_code", "tb_frame",
      "f_back",   "f_globals", "f_locals", "f_builtins", "f_code",   "format",  "format_map",
  };
  if (name.starts_with("__")) return true;
  for (std::string_view a : frame_attributes) {
    if (name == a) return true;
  }
  return false;
}

long int_attr(PyObject* node, const char* name) {
  Ref value = Ref::check(PyObject_GetAttrString(node, name));
  const long result = PyLong_AsLong(value.get());
  if (result == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
  return result;
}

// Refuses a condition that reads a forbidden attribute anywhere in its syntax
// tree, naming the first such attribute in the text. A syntax error is raised
// here as compiling would raise it.
void check_attributes(PyObject* source) {
  Ref ast = module(flux_names().ast);
  Ref tree = call_method(ast.get(), "parse", source, Ref::check(PyUnicode_FromString("<string>")).get(),
                         Ref::check(PyUnicode_FromString("eval")).get());
  Ref attribute_type = Ref::check(PyObject_GetAttrString(ast.get(), "Attribute"));
  Ref nodes = Ref::check(PyObject_GetIter(call_method(ast.get(), "walk", tree.get()).get()));
  std::string first;
  std::pair<long, long> first_end{0, 0};
  while (Ref node = Ref::steal(PyIter_Next(nodes.get()))) {
    const int is_attribute = PyObject_IsInstance(node.get(), attribute_type.get());
    check(is_attribute);
    if (is_attribute == 0) continue;
    Ref attr = Ref::check(PyObject_GetAttrString(node.get(), "attr"));
    std::string_view name = arg_str(attr.get(), "attr");
    if (!forbidden_attribute(name)) continue;
    // An attribute's name ends its node, so the node that ends first names
    // the first forbidden attribute of the text.
    std::pair<long, long> end{int_attr(node.get(), "end_lineno"), int_attr(node.get(), "end_col_offset")};
    if (first.empty() || end < first_end) {
      first = name;
      first_end = end;
    }
  }
  if (PyErr_Occurred()) throw ErrorAlreadySet{};
  if (!first.empty()) raise(PyExc_ValueError, "Condition may not read the attribute '" + first + "'");
}

// The code object of a condition, compiled once: a condition that fails to
// compile is not cached and fails again at its next evaluation.
Ref compiled_condition(const std::string& text, Ref& cache) {
  if (cache) return cache;
  if (text.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, "source code string cannot contain null bytes");
  }
  Ref source = to_py(text);
  check_attributes(source.get());
  Ref code = Ref::check(Py_CompileString(text.c_str(), "<string>", Py_eval_input));
  if (!cache) cache = code;
  return code;
}

// A new restricted built-ins dict: the nine functions as the builtins module
// holds them now, then True, False and None. The dict is copied from a
// template (one block copy instead of twelve insertions) after checking that
// the module still holds the very objects the template holds; a changed
// module rebuilds the template.
Ref fresh_safe_builtins() {
  constexpr std::size_t count = std::size(kSafeBuiltins);
  static PyObject* kept_template = nullptr;
  static PyObject* kept_values[count] = {};  // borrowed from the template
  const FluxNames& n = flux_names();
  PyObject* namespace_dict = builtins_namespace();
  PyObject* values[count];
  bool current = kept_template != nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = PyDict_GetItemWithError(namespace_dict, n.safe[i]);
    if (values[i] == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, n.safe[i]);
      throw ErrorAlreadySet{};
    }
    current = current && values[i] == kept_values[i];
  }
  if (!current) {
    Ref fresh = Ref::check(PyDict_New());
    for (std::size_t i = 0; i < count; ++i) check(PyDict_SetItem(fresh.get(), n.safe[i], values[i]));
    check(PyDict_SetItem(fresh.get(), n.true_name, Py_True));
    check(PyDict_SetItem(fresh.get(), n.false_name, Py_False));
    check(PyDict_SetItem(fresh.get(), n.none_name, Py_None));
    Ref old = Ref::steal(kept_template);  // released after the switch: it may run Python code
    kept_template = fresh.release();
    for (std::size_t i = 0; i < count; ++i) kept_values[i] = values[i];
  }
  return Ref::check(PyDict_Copy(kept_template));
}

// Evaluates a condition against `ctx` with a fresh restricted built-ins dict
// and fresh globals (the context's items copied in), and returns its truth.
bool eval_condition(const std::string& text, Ref& cache, PyObject* ctx, bool debug) {
  const FluxNames& n = flux_names();
  Ref safe = fresh_safe_builtins();
  Ref globals = Ref::check(PyDict_New());
  check(PyDict_SetItem(globals.get(), n.dunder_builtins, safe.get()));
  check(PyDict_Update(globals.get(), ctx));

  if (debug) debug_line("Evaluating condition: '" + text + "'");
  Ref code = compiled_condition(text, cache);
  Ref result = Ref::check(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  const int truth = PyObject_IsTrue(result.get());
  check(truth);
  if (debug) debug_line(truth ? "Condition result: true" : "Condition result: false");
  return truth != 0;
}

// ---------------------------------------------------------------------------
// The engine

// The state machine's three fields, each behind its own mutex. No two are
// ever held together, none is held while Python code runs, and Python
// references are released only after unlocking.
struct Machine {
  std::mutex state_mutex;
  Phase state = Phase::Pending;
  std::mutex history_mutex;
  std::vector<Phase> history{Phase::Pending};
  std::mutex observers_mutex;
  std::vector<Ref> observers;
};

struct Engine {
  flux::Workflow workflow;
  std::optional<flux::Graph> graph;  // simulate's `nodes` graph, when the document has one
  std::unique_ptr<Machine> machine;
  std::uint32_t max_ops = 10000;
  bool debug = false;
  // Filled on first use, one slot per process step (its name as a Python
  // string), per step condition and per graph condition (the compiled
  // condition), and per graph name (the string the path lists). The arrays
  // never change size, so a slot stays put while Python code runs.
  std::vector<Ref> process_names;
  std::vector<Ref> condition_codes;
  std::vector<Ref> graph_names;
  std::vector<Ref> graph_codes;
};

// The operation limit was reached (a run's count, or a simulated path's length).
[[noreturn]] void raise_safety_trip(std::uint32_t max_ops) {
  raise(PyExc_RuntimeError,
        "Flux Safety Trip: Exceeded " + std::to_string(max_ops) + " operations. Check for infinite loops.");
}

Ref process_name(Engine& e, const flux::Step& step) {
  Ref& slot = e.process_names[step.slot];
  if (!slot) slot = to_py(step.text);
  return slot;
}

void notify(PyObject* observer, Phase old_phase, Phase new_phase) {
  // An observer's ordinary failure (an Exception), or a failure to build its
  // arguments, is dropped.
  try {
    Ref old_value = phase_value(old_phase);
    Ref new_value = phase_value(new_phase);
    Ref result = Ref::check(PyObject_CallFunctionObjArgs(observer, old_value.get(), new_value.get(), nullptr));
  } catch (const ErrorAlreadySet&) {
    pass_on_non_ordinary_error();  // Ctrl-C and SystemExit are not dropped
    PyErr_Clear();
  }
}

// Moves the machine to `next`, records it, and tells every observer
// registered so far (with no lock held).
void transition(Engine& e, Phase next) {
  Machine& m = *e.machine;
  Phase old_phase;
  {
    std::lock_guard lock(m.state_mutex);
    old_phase = m.state;
  }
  {
    std::lock_guard lock(m.state_mutex);
    m.state = next;
  }
  {
    std::lock_guard lock(m.history_mutex);
    m.history.push_back(next);
  }
  std::vector<Ref> snapshot;
  {
    std::lock_guard lock(m.observers_mutex);
    snapshot = m.observers;
  }
  for (const Ref& observer : snapshot) notify(observer.get(), old_phase, next);
  if (e.debug) {
    debug_line(std::string("FSM State: ") + member_of(old_phase).name + " -> " + member_of(next).name);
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
    return eval_condition(step.text, e_.condition_codes[step.slot], ctx_, e_.debug);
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
    Ref name = process_name(e_, step);
    Ref result = Ref::check(PyObject_CallFunctionObjArgs(executor_, name.get(), nullptr));
    if (is_coroutine(result.get())) await_on_loop(std::move(result));
    check(PyList_Append(executed_.get(), name.get()));
  }

  static bool is_coroutine(PyObject* result) {
    // None, what most processes return, is never a coroutine: the answer is
    // known without a call into asyncio.
    if (result == Py_None) return false;
    Ref answer = call_method(asyncio_module(), flux_names().iscoroutine, result);
    const int truth = PyObject_IsTrue(answer.get());
    check(truth);
    return truth != 0;
  }

  // Runs the coroutine on the loop found under "_loop" and blocks this thread
  // until it has finished there.
  void await_on_loop(Ref coroutine) {
    PyObject* found = PyDict_GetItemWithError(ctx_, flux_names().loop_key);
    if (found == nullptr) {
      if (PyErr_Occurred()) throw ErrorAlreadySet{};
      raise(PyExc_RuntimeError,
            "Async process returned coroutine but '_loop' missing in context. "
            "Ensure you used execute_async() or provided '_loop'.");
    }
    Ref loop = Ref::borrow(found);
    transition(e_, Phase::WaitingIO);
    Ref future = call_method(asyncio_module(), "run_coroutine_threadsafe", coroutine.get(), loop.get());
    call_method(future.get(), "result");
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
  PendingError error;
  transition(e, Phase::Failed);
  error.restore();
}

Ref run_workflow(Engine& e, PyObject* ctx, PyObject* executor) {
  Ref executed;
  try {
    // An observer interrupted at the start (Ctrl-C) fails the run too.
    transition(e, Phase::Running);
    Run run(e, ctx, executor);
    run.steps(e.workflow.steps);
    executed = std::move(run).executed();
  } catch (const ErrorAlreadySet&) {
    fail(e);
    throw;
  } catch (const std::exception&) {
    set_error_from_current_exception();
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
    Engine e;
    if (a[1] != nullptr) e.max_ops = arg_int<std::uint32_t>(a[1], "max_ops");
    if (a[2] != nullptr) e.debug = arg_bool(a[2], "debug");

    // Reading, parsing and indexing touch no Python object: other threads
    // run meanwhile. `text` stays valid, since the caller's arguments hold
    // the string. Any other failure (out of memory) is carried back to the
    // interpreter lock. The document itself is not kept: the step tree and
    // the graph hold all that runs and simulations read.
    const std::string error = allow_threads([&] {
      try {
        const yaml::Node document = yaml::read_document(text);
        e.workflow = flux::parse_workflow(document);
        e.graph = flux::Graph::build(document);
      } catch (const yaml::Error& err) {
        return std::string("Invalid YAML: ") + err.what();
      } catch (const flux::ParseError& err) {
        return std::string("Parse error: ") + err.what();
      }
      return std::string();
    });
    if (!error.empty()) raise(PyExc_ValueError, error);

    if (e.debug) debug_line("Parsed " + std::to_string(e.workflow.steps.size()) + " top-level steps");
    e.machine = std::make_unique<Machine>();
    e.process_names.resize(e.workflow.process_slots);
    e.condition_codes.resize(e.workflow.condition_slots);
    if (e.graph) {
      e.graph_names.resize(e.graph->name_count());
      e.graph_codes.resize(e.graph->condition_count());
    }
    return create<Engine>(reinterpret_cast<PyObject*>(type), std::move(e));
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
  PyObject* asyncio = asyncio_module();
  Ref loop = call_method(asyncio, "get_running_loop");
  // The run sees a copy of the context with the loop added; the caller's
  // dict is left as it was.
  Ref copy = Ref::check(PyDict_New());
  check(PyDict_Update(copy.get(), ctx));
  check(PyDict_SetItem(copy.get(), flux_names().loop_key, loop.get()));
  Ref execute = Ref::check(PyObject_GetAttrString(self, "execute"));
  return call_method(asyncio, "to_thread", execute.get(), copy.get(), a[1]);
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
        [&](std::uint32_t slot, const std::string& text) {
          return eval_condition(text, e.graph_codes[slot], ctx, e.debug);
        },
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
  Ref callback = Ref::borrow(a[0]);  // released after unlocking if the append fails
  {
    std::lock_guard lock(e.machine->observers_mutex);
    e.machine->observers.push_back(callback);
  }
  return none();
}

Ref engine_fsm_state(PyObject*, Engine& e) {
  Phase phase;
  {
    std::lock_guard lock(e.machine->state_mutex);
    phase = e.machine->state;
  }
  return phase_value(phase);
}

Ref engine_state_history(PyObject*, Engine& e) {
  std::vector<Phase> history;
  {
    std::lock_guard lock(e.machine->history_mutex);
    history = e.machine->history;
  }
  return list_of(history, phase_value);
}

int engine_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Engine& e = payload<Engine>(self);
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  for (const Ref& name : e.process_names) Py_VISIT(name.get());
  for (const Ref& code : e.condition_codes) Py_VISIT(code.get());
  for (const Ref& name : e.graph_names) Py_VISIT(name.get());
  for (const Ref& code : e.graph_codes) Py_VISIT(code.get());
  // Observers are only touched with the interpreter lock held and without
  // calling Python code under this mutex, so nobody else holds it now.
  std::lock_guard lock(e.machine->observers_mutex);
  for (const Ref& observer : e.machine->observers) Py_VISIT(observer.get());
  return 0;
}

int engine_clear(PyObject* self) {
  Engine& e = payload<Engine>(self);
  std::vector<Ref> observers;
  {
    std::lock_guard lock(e.machine->observers_mutex);
    observers.swap(e.machine->observers);
  }
  for (auto* slots : {&e.process_names, &e.condition_codes, &e.graph_names, &e.graph_codes}) {
    for (Ref& ref : *slots) ref.reset();
  }
  return 0;  // the moved-out references are released here, with no lock held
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
