"""WorkflowEngine: the step language, runs, conditions, the state machine,
asynchronous runs and simulation."""

import asyncio
import gc
import inspect
import json
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import weakref

import pytest

import kavex_core as k
from conftest import SANITIZED
from kavex_core import FSMState, WorkflowEngine

P, R, W, C, F = FSMState.Pending, FSMState.Running, FSMState.WaitingIO, FSMState.Complete, FSMState.Failed


def run(doc, ctx=None, max_ops=10000, on_call=None):
    """Runs `doc` with an executor that records names; returns (result, calls, engine)."""
    calls = []

    def executor(name):
        calls.append(name)
        if on_call:
            on_call(name)

    engine = WorkflowEngine(doc, max_ops=max_ops)
    return engine.execute({} if ctx is None else ctx, executor), calls, engine


# ---------------------------------------------------------------------------
# Parsing


@pytest.mark.parametrize(
    "doc, message",
    [
        ("steps: [42]", "Invalid step type: expected string or mapping, got Number(42)"),
        ("steps: [[a]]", 'Invalid step type: expected string or mapping, got Sequence [String("a")]'),
        ("steps: [~]", "Invalid step type: expected string or mapping, got Null"),
        ("steps: [1.5, true]", "Invalid step type: expected string or mapping, got Number(1.5)"),
        ("steps: [{process: 5}]", "'process' value must be a string"),
        ("steps: [{name: x}]", 'Unknown step format: Mapping {"name": String("x")}'),
        (
            "steps: [{1: a, true: [b], ~: 'q\"\\'}]",
            'Unknown step format: Mapping {1: String("a"), true: Sequence [String("b")], Null: String("q\\"\\\\")}',
        ),
        ("steps: [{k: !t 5}]", 'Unknown step format: Mapping {"k": TaggedValue { tag: !t, value: Number(5) }}'),
        ("steps: [{flux: 1}]", "'flux' value must be a string"),
        ("steps: [{flux: if}]", "'flux: if' requires 'condition' field"),
        ("steps: [{flux: if, condition: true}]", "'flux: if' requires 'condition' field"),
        ("steps: [{flux: while, condition: 5, do: []}]", "'flux: while' requires 'condition' field"),
        ("steps: [{flux: while, condition: x}]", "'flux: while' requires 'do' block"),
        ("steps: [{flux: while, condition: x, do: a}]", "'flux: while' requires 'do' block"),
        ("steps: [{flux: run}]", "'flux: run' requires 'steps' block"),
        ("steps: [{flux: loop}]", "Unknown flux type: 'loop'"),
        ("steps: [{flux: If, condition: x}]", "Unknown flux type: 'If'"),
        # An error deep inside nested blocks carries one prefix, and `then`
        # is parsed before `else` is looked at.
        (
            "steps: [{flux: run, steps: [{flux: if, condition: c, then: [{flux: loop}], else: [7]}]}]",
            "Unknown flux type: 'loop'",
        ),
    ],
)
def test_parse_errors(doc, message):
    with pytest.raises(ValueError) as info:
        WorkflowEngine(doc)
    assert str(info.value) == "Parse error: " + message


@pytest.mark.parametrize(
    "doc",
    ["", "# only a comment\n", "a: 1\n---\nb: 2\n", "steps: [a", "a: b: c", "key: 'unterminated", "x: *nope"],
)
def test_invalid_yaml(doc):
    with pytest.raises(ValueError, match="^Invalid YAML: .+"):
        WorkflowEngine(doc)


@pytest.mark.parametrize(
    "doc, linear",
    [
        ("other: 1", []),
        ("steps: hello", []),
        ("- a\n- b", []),  # the root is not a mapping
        ("steps: [a, {process: b, flux: while}]", ["a", "b"]),
        ("steps: [!t a, {process: !!str 5}]", ["a", "5"]),
        ("steps: [{flux: if, condition: x, then: 5}, {flux: while, condition: x, do: []}, z]", ["z"]),
        ("steps: [a, {flux: run, steps: [b, c]}, {flux: while, condition: 'True', do: [d]}, e]", ["a", "b", "c", "e"]),
        ("base: &b [x, y]\nsteps: [{flux: run, steps: *b}, {flux: run, steps: *b}]", ["x", "y", "x", "y"]),
    ],
)
def test_documents_that_parse(doc, linear):
    assert WorkflowEngine(doc).simulate({}) == linear


def test_constructor_arguments():
    assert str(inspect.signature(WorkflowEngine)) == "(yaml_config, max_ops=10000, debug=False)"
    WorkflowEngine(yaml_config="steps: []", max_ops=0, debug=False)
    WorkflowEngine("steps: []", 4294967295, True)
    with pytest.raises(OverflowError, match="^argument 'max_ops': "):
        WorkflowEngine("", max_ops=-1)
    with pytest.raises(OverflowError, match="^argument 'max_ops': "):
        WorkflowEngine("", max_ops=2**32)
    for kwargs, name in [({"yaml_config": b"x"}, "yaml_config"), ({"yaml_config": "", "debug": 1}, "debug"),
                         ({"yaml_config": "", "max_ops": None}, "max_ops")]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            WorkflowEngine(**kwargs)


def test_hostile_documents_are_refused_with_bounded_work():
    from conftest import SANITIZED, rss_bytes

    before = rss_bytes()
    for doc in ["[" * 100_000 + "]" * 100_000, "steps:\n" + "".join("  " * i + "- flux: run\n" + "  " * i + "  steps:\n" for i in range(2000))]:
        with pytest.raises(ValueError, match="^Invalid YAML: nesting deeper than 512 levels"):
            WorkflowEngine(doc)
    bomb = "a0: &a0 [lol, lol]\n" + "".join(
        f"a{i}: &a{i} [{', '.join([f'*a{i - 1}'] * 10)}]\n" for i in range(1, 12)
    ) + "steps: [*a11]\n"
    with pytest.raises(ValueError, match="^Invalid YAML: aliases expand to more than 100000 nodes"):
        WorkflowEngine(bomb)
    # Few nodes, long texts: one 1 MiB scalar aliased 100 times.
    text_bomb = "a: &s " + "x" * 2**20 + "\nsteps: [" + ", ".join(["*s"] * 100) + "]\n"
    with pytest.raises(ValueError, match="^Invalid YAML: aliases expand to more than 16777216 bytes of text"):
        WorkflowEngine(text_bomb)
    if not SANITIZED:
        assert rss_bytes() - before < 64 * 2**20


def test_deepest_allowed_workflow_runs():
    # 255 nested run blocks fit in 512 levels of YAML nesting.
    doc = "steps: " + "[{flux: run, steps: " * 255 + "[leaf]" + "}]" * 255
    assert run(doc)[0] == ["leaf"]


# ---------------------------------------------------------------------------
# Execution

LOOP3 = "steps: [{flux: while, condition: \"len(seen) < 3\", do: [a]}]"


@pytest.mark.parametrize(
    "doc, max_ops, names, tripped",
    [
        ("steps: [a, b, c]", 3, ["a", "b", "c"], False),
        ("steps: [a, b, c, d]", 3, ["a", "b", "c"], True),
        ("steps: [a]", 0, [], True),
        ("steps: [{flux: run, steps: [a, b]}]", 3, ["a", "b"], False),
        ("steps: [{flux: run, steps: [a, b]}]", 2, ["a"], True),
        ("steps: [{flux: if, condition: 'False', then: [a]}, b]", 2, ["b"], False),
        ("steps: [{flux: if, condition: 'False', then: [a], else: [c]}, b]", 3, ["c", "b"], False),
        # The loop costs one, each pass of its body one per step.
        (LOOP3, 4, ["a", "a", "a"], False),
        (LOOP3, 3, ["a", "a"], True),
        ("steps: [{flux: while, condition: 'True', do: [a]}]", 5, ["a"] * 4, True),
        # An empty body costs one per pass, so such a loop ends too.
        ("steps: [{flux: while, condition: 'True', do: []}]", 50, [], True),
        ("steps: [{flux: while, condition: 'False', do: []}, a]", 2, ["a"], False),
    ],
)
def test_operation_counting(doc, max_ops, names, tripped):
    seen = []
    engine = WorkflowEngine(doc, max_ops=max_ops)
    if tripped:
        with pytest.raises(RuntimeError) as info:
            engine.execute({"seen": seen}, seen.append)
        assert str(info.value) == f"Flux Safety Trip: Exceeded {max_ops} operations. Check for infinite loops."
        assert engine.state_history == [P, R, F]
    else:
        assert engine.execute({"seen": seen}, seen.append) == names
        assert engine.state_history == [P, R, C]
    assert seen == names


def test_names_repeat_and_context_changes_are_seen():
    ctx = {"domain": {"n": 0}}

    def bump(name):
        ctx["domain"]["n"] += 1

    doc = "steps: [{flux: while, condition: \"domain['n'] < 3\", do: [inc]}, {flux: if, condition: \"domain['n'] == 3\", then: [done]}]"
    engine = WorkflowEngine(doc)
    assert engine.execute(ctx, bump) == ["inc", "inc", "inc", "done"]
    assert engine.execute(ctx, bump) == []  # n is 4 now: the if is false
    assert engine.state_history == [P, R, C, R, C]


def test_executor_errors_and_wrong_arguments():
    engine = WorkflowEngine("steps: [a, b]")

    class Boom(Exception):
        pass

    def executor(name):
        if name == "b":
            raise Boom(name)

    with pytest.raises(Boom):
        engine.execute({}, executor)
    assert engine.state_history == [P, R, F]
    with pytest.raises(TypeError, match="not callable"):
        engine.execute({}, 42)
    with pytest.raises(TypeError, match="^argument 'ctx': "):
        engine.execute([], print)
    assert engine.state_history == [P, R, F, R, F]  # no transition for a bad ctx
    assert str(inspect.signature(engine.execute)) == "(ctx, executor)"
    assert engine.execute.__doc__.startswith("Execute the workflow using the provided executor callback.\n\nArgs:\n    ctx: PyDict")


def test_executor_may_reenter_the_engine():
    engine = WorkflowEngine("steps: [outer, {flux: if, condition: 'True', then: [inner]}]")
    nested = []

    def executor(name):
        if name == "outer":
            nested.append(engine.execute({}, lambda n: None))
            nested.append(engine.fsm_state)

    assert engine.execute({}, executor) == ["outer", "inner"]
    assert nested == [["outer", "inner"], C]
    assert engine.state_history == [P, R, R, C, C]


def test_coroutine_without_a_loop():
    async def job(name):
        return name

    engine = WorkflowEngine("steps: [a]")
    with pytest.warns(RuntimeWarning, match="never awaited"):
        with pytest.raises(RuntimeError) as info:
            engine.execute({}, job)
        gc.collect()
    assert str(info.value) == (
        "Async process returned coroutine but '_loop' missing in context. "
        "Ensure you used execute_async() or provided '_loop'."
    )
    assert engine.state_history == [P, R, F]


def test_debug_lines(capfd):
    engine = WorkflowEngine(
        'steps: [a, {flux: if, condition: "1 < 2", then: ["q\\"\\\\\\n\\t"]}]', debug=True
    )
    engine.execute({}, lambda name: None)
    lines = capfd.readouterr().err.splitlines()
    assert lines == [
        "[FLUX-DEBUG] Parsed 2 top-level steps",
        "[FLUX-DEBUG] FSM State: Pending -> Running",
        '[FLUX-DEBUG] Op #1: Process { name: "a" }',
        '[FLUX-DEBUG] Op #2: If { condition: "1 < 2", then_steps: [Process { name: "q\\"\\\\\\n\\t" }], else_steps: [] }',
        "[FLUX-DEBUG] Evaluating condition: '1 < 2'",
        "[FLUX-DEBUG] Condition result: true",
        '[FLUX-DEBUG] Op #3: Process { name: "q\\"\\\\\\n\\t" }',
        "[FLUX-DEBUG] FSM State: Running -> Complete",
    ]
    WorkflowEngine("x: 1", debug=True)
    WorkflowEngine("steps: [{flux: while, condition: c, do: [{flux: run, steps: []}]}]", debug=False)
    assert capfd.readouterr().err == "[FLUX-DEBUG] Parsed 0 top-level steps\n"
    WorkflowEngine("steps: [{flux: while, condition: c, do: [{flux: run, steps: []}]}]", debug=True).simulate({})
    WorkflowEngine("steps: []", debug=True).execute({}, print)
    assert "While { condition: \"c\", do_steps: [Run { steps: [] }] }" not in capfd.readouterr().err


# ---------------------------------------------------------------------------
# Conditions


@pytest.mark.parametrize(
    "condition, ctx, expected",
    [
        ("len(domain['items']) > 2", {"domain": {"items": [1, 2, 3]}}, True),
        ("[]", {}, False),
        ("0", {}, False),
        ("''", {}, False),
        ("None", {}, False),
        ("'x'", {}, True),
        ("(x := 5) > 1", {}, True),
        ("abs(min(-3, 2)) + max(1, 2) + sum([1]) == int('6') and float(1) and str(1) and bool(1)", {}, True),
        ("open", {"__builtins__": {"open": open}}, True),  # a caller may widen the built-ins
        ("x.real == 2", {"x": 2}, True),
        ("x.gi_running == False", {"x": (i for i in [])}, True),  # other attributes stay readable
    ],
)
def test_condition_truth(condition, ctx, expected):
    engine = WorkflowEngine(f"steps: [{{flux: if, condition: {json.dumps(condition)}, then: [yes], else: [no]}}]")
    assert engine.execute(ctx, lambda n: None) == (["yes"] if expected else ["no"])


@pytest.mark.parametrize(
    "condition, ctx, error, match",
    [
        ("range(3)", {}, NameError, "range"),
        ("__import__('os')", {}, NameError, "__import__"),
        ("x := 5", {}, SyntaxError, None),
        ("1 +", {}, SyntaxError, None),
        ("a\0b", {}, ValueError, "null"),
        ("global", {"global": 1}, SyntaxError, None),
        ("().__class__.__base__.__subclasses__()", {}, ValueError, "'__class__'"),
        ("[x for x in ()].__len__()", {}, ValueError, "'__len__'"),
        ("f'{d.__class__}'", {"d": 1}, ValueError, "'__class__'"),
        ("(i for i in ()).gi_frame.f_back", {}, ValueError, "'gi_frame'"),
        ("g.gi_code", {"g": None}, ValueError, "'gi_code'"),
        ("t.tb_frame.f_globals", {"t": None}, ValueError, "'tb_frame'"),
        ("1 / 0", {}, ZeroDivisionError, None),
        ("x.f_code if y.__class__ else 0", {}, ValueError, "'f_code'"),
    ],
)
def test_condition_errors(condition, ctx, error, match):
    engine = WorkflowEngine(f"steps: [{{flux: while, condition: {json.dumps(condition)}, do: [a]}}]")
    for _ in range(2):  # a failing condition fails again: nothing is cached
        with pytest.raises(error, match=match):
            engine.execute(ctx, lambda n: None)
    assert engine.fsm_state == F


def test_conditions_get_fresh_globals_and_see_live_objects():
    ctx = {"domain": {"n": 0}}
    # A name bound by one evaluation is gone in the next; a change a process
    # makes to an object in the context is seen by the next evaluation.
    engine = WorkflowEngine(
        "steps: [{flux: if, condition: '(y := 1)', then: [a]}, {flux: if, condition: \"domain['n'] == 1\", then: [c]},"
        " {flux: if, condition: 'y', then: [never]}]"
    )

    def executor(name):
        ctx["domain"]["n"] += 1

    with pytest.raises(NameError, match="'y'"):
        engine.execute(ctx, executor)
    assert ctx == {"domain": {"n": 2}}


def test_conditions_see_the_builtins_module_as_it_is_now(monkeypatch):
    import builtins

    engine = WorkflowEngine("steps: [{flux: if, condition: 'len(()) == 99', then: [a]}]")
    assert engine.execute({}, print) == []
    monkeypatch.setattr(builtins, "len", lambda x: 99)
    assert engine.execute({}, print) == ["a"]
    monkeypatch.undo()
    assert engine.execute({}, print) == []


class Truthy:
    def __init__(self, answer):
        self.answer = answer

    def __bool__(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def test_condition_truth_protocol_errors_propagate():
    engine = WorkflowEngine("steps: [{flux: if, condition: v, then: [a]}]")
    assert engine.execute({"v": Truthy(True)}, lambda n: None) == ["a"]
    with pytest.raises(KeyError):
        engine.execute({"v": Truthy(KeyError("k"))}, lambda n: None)


# ---------------------------------------------------------------------------
# State machine


def test_fsm_state_enumeration():
    assert [int(s) for s in (P, R, W, C, F)] == [0, 1, 2, 3, 4]
    assert repr(W) == str(W) == "FSMState.WaitingIO"
    assert FSMState.Running is FSMState.Running
    assert C == 3 and C != F and not (C == F) and R == True and P == False  # noqa: E712
    import operator

    class Index:
        def __index__(self):
            return 2

    assert W == Index() and not (W != Index())
    assert (P == "Pending") is False and P != 0.0
    assert (P == 2**70) is False
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            op(P, R)
    with pytest.raises(TypeError):
        {P: 1}
    with pytest.raises(TypeError, match="No constructor defined for FSMState"):
        FSMState()
    assert FSMState.__doc__ == "FSM State for Workflow execution tracking.\nSupports: Pending -> Running -> WaitingIO -> Complete/Failed"


def test_getters_hand_out_new_values():
    engine = WorkflowEngine("steps: []")
    assert engine.fsm_state == P and engine.state == P and int(engine.state) == 0
    assert engine.fsm_state is not P
    assert engine.state_history == [P]
    engine.state_history.append(C)
    assert engine.state_history == [P]


def test_observers():
    engine = WorkflowEngine("steps: [a]")
    calls = []

    def first(old, new):
        calls.append(("first", old, new, engine.fsm_state, len(engine.state_history)))
        raise ValueError("ignored")

    def second(old, new):
        calls.append(("second", old, new))
        if new == C:
            engine.add_state_observer(lambda o, n: calls.append(("late", o, n)))

    engine.add_state_observer(first)
    assert engine.add_state_observer(42) is None
    engine.add_state_observer(second)
    engine.execute({}, lambda n: None)
    assert calls == [("first", P, R, R, 2), ("second", P, R), ("first", R, C, C, 3), ("second", R, C)]
    calls.clear()
    engine.execute({}, lambda n: None)
    assert [c[0] for c in calls] == ["first", "second", "late"] * 2
    assert engine.state_history == [P, R, C, R, C]
    assert str(inspect.signature(engine.add_state_observer)) == "(callback)"


@pytest.mark.parametrize("when", [R, C])
def test_observer_interrupt_is_not_dropped(when):
    engine = WorkflowEngine("steps: [a]")
    after = []

    def interrupt(old, new):
        if new == when:
            raise KeyboardInterrupt

    engine.add_state_observer(interrupt)
    engine.add_state_observer(lambda old, new: after.append(new))
    with pytest.raises(KeyboardInterrupt):
        engine.execute({}, lambda n: None)
    # The transition itself happened; the interrupt ends the call.
    assert engine.state_history == [P, R] + ([C] if when == C else [F])
    assert after == ([R] if when == C else [F])


class Owner:
    """Holds an engine that holds one of its methods as an observer."""

    def __init__(self):
        self.engine = WorkflowEngine("steps: [{flux: if, condition: 'True', then: [a]}]")
        self.engine.add_state_observer(self.changed)

    def changed(self, old, new):
        pass


def test_observer_cycle_is_collected():
    owner = Owner()
    owner.engine.execute({}, lambda n: None)  # fills the name and condition caches
    marker = weakref.ref(owner)
    del owner
    gc.collect()
    assert marker() is None


def test_condition_cache_holds_no_cycle_and_no_leak():
    from conftest import SANITIZED, rss_bytes

    engine = WorkflowEngine("steps: [{flux: while, condition: 'len(seen) < 50', do: [a]}, {flux: if, condition: 'True', then: [b]}]")
    seen = []
    for _ in range(200):
        seen.clear()
        engine.execute({"seen": seen}, seen.append)
    before = rss_bytes()
    for _ in range(2000):
        seen.clear()
        engine.execute({"seen": seen}, seen.append)
    if not SANITIZED:
        assert rss_bytes() - before < 4 * 2**20
    assert sys.getrefcount(seen) == 2


def test_transitions_from_many_threads():
    engine = WorkflowEngine("steps: [a, {flux: while, condition: 'len(seen) < 20', do: [b]}]", max_ops=10**6)
    seen_by_observer = []
    engine.add_state_observer(lambda old, new: seen_by_observer.append(new))
    errors = []

    def worker():
        try:
            for _ in range(30):
                seen = []
                assert engine.execute({"seen": seen}, seen.append) == ["a"] + ["b"] * 19
                engine.state_history
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    history = engine.state_history
    assert len(history) == 1 + 6 * 30 * 2
    assert history.count(R) == history.count(C) == 180
    assert len(seen_by_observer) == 360


# ---------------------------------------------------------------------------
# Asynchronous runs


def test_execute_async_awaits_coroutines_on_the_callers_loop():
    engine = WorkflowEngine("steps: [a, {flux: if, condition: '_loop is not None', then: [b]}, c]")
    threads = []
    engine.add_state_observer(lambda old, new: threads.append(("observer", threading.get_ident())))

    async def executor(name):
        threads.append(("coroutine", threading.get_ident()))
        await asyncio.sleep(0)
        if name == "c":
            return 7

    def mixed(name):
        threads.append(("call", threading.get_ident()))
        if name != "b":
            return executor(name)

    async def main():
        ctx = {"domain": {}}
        loop_thread = threading.get_ident()
        result = await engine.execute_async(ctx, mixed)
        return result, ctx, loop_thread

    result, ctx, loop_thread = asyncio.run(main())
    assert result == ["a", "b", "c"]
    assert ctx == {"domain": {}}
    assert {t for kind, t in threads if kind == "coroutine"} == {loop_thread}
    workers = {t for kind, t in threads if kind in ("call", "observer")}
    assert len(workers) == 1 and loop_thread not in workers
    assert engine.state_history == [P, R, W, R, W, R, C]


def test_execute_async_failures():
    engine = WorkflowEngine("steps: [a, b]")
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.execute_async({}, print)
    assert engine.state_history == [P]
    with pytest.raises(TypeError, match="^argument 'ctx': "):
        engine.execute_async(None, print)

    async def failing(name):
        raise LookupError(name)

    async def main():
        await engine.execute_async({}, failing)

    with pytest.raises(LookupError, match="a"):
        asyncio.run(main())
    assert engine.state_history == [P, R, W, F]


# ---------------------------------------------------------------------------
# Simulation

GRAPH = """
nodes:
  start: fetch
  fetch:
    next: check
  check:
    next:
      if domain['ok']: publish
      else: retry
  publish: {}
  retry:
    next: fetch
steps: [ignored]
"""


@pytest.mark.parametrize(
    "doc, ctx, path",
    [
        (GRAPH, {"domain": {"ok": True}}, ["fetch", "check", "publish"]),
        ("nodes: {start: a}", {}, ["a"]),
        ("nodes: {start: a, a: {next: 5}}", {}, ["a"]),
        ("nodes: {start: a, a: {next: [b]}, b: {}}", {}, ["a"]),
        ("nodes: {start: a, a: {next: ~}}", {}, ["a"]),
        ("nodes: {start: a, a: b}", {}, ["a"]),  # a node that is not a mapping ends the path
        ("nodes: {start: a, a: {next: {else: x, 'if True': y}}}", {}, ["a", "x"]),
        ("nodes: {start: a, a: {next: {'if v': x, 'if   w  ': y}}}", {"v": 0, "w": 1}, ["a", "y"]),
        ("nodes: {start: a, a: {next: {'if v': x}}}", {"v": 0}, ["a"]),
        ("nodes: {start: a, a: {next: {'ifx > 1': x, other: y}}}", {}, ["a"]),
        ("nodes: {start: a, a: {next: {else: b, 7: c}}}", {}, ["a", "b"]),  # stops before the bad key
        ("nodes: !g {start: !s a, a: {next: !t b}}", {}, ["a", "b"]),
    ],
)
def test_simulate_graph(doc, ctx, path):
    engine = WorkflowEngine(doc)
    assert engine.simulate(ctx) == path
    assert engine.state_history == [P]


@pytest.mark.parametrize(
    "doc, error, message",
    [
        ("nodes: {a: b}", ValueError, "Missing 'start' node"),
        ("nodes: [start]", ValueError, "Missing 'start' node"),
        ("nodes: ~\nsteps: [a]", ValueError, "Missing 'start' node"),
        ("nodes: {start: [a]}", ValueError, "Start node must be string"),
        ("nodes: {start: a, a: {next: {7: c}}}", ValueError, "Condition key must be string"),
        ("nodes: {start: a, a: {next: {else: [c]}}}", ValueError, "Target must be string"),
        ("nodes: {start: a, a: {next: {'if __import__': c}}}", NameError, "__import__"),
        ("nodes: {start: a, a: {next: {'if x.__class__': c}}}", ValueError, "'__class__'"),
        (
            "nodes: {start: a, a: {next: b}, b: {next: a}}",
            RuntimeError,
            "Flux Safety Trip: Exceeded 10000 operations. Check for infinite loops.",
        ),
    ],
)
def test_simulate_graph_errors(doc, error, message):
    with pytest.raises(error) as info:
        WorkflowEngine(doc).simulate({"x": 1})
    assert message in str(info.value)


def test_simulate_cycle_uses_the_engine_limit():
    engine = WorkflowEngine("nodes: {start: a, a: {next: {'if True': b}}, b: {next: a}}", max_ops=5)
    with pytest.raises(RuntimeError, match="Exceeded 5 operations"):
        engine.simulate({})
    assert WorkflowEngine("nodes: {start: a, a: {next: b}}", max_ops=2).simulate({}) == ["a", "b"]
    with pytest.raises(TypeError, match="^argument 'ctx': "):
        engine.simulate(None)


def ring(size, link_to_start):
    """`nodes` graph: start -> n0 -> n1 ... -> n{size-1} -> (link_to_start) n0."""
    return "nodes:\n  start: n0\n" + "".join(f"  n{i}: {{next: n{i + 1}}}\n" for i in range(size - 1)) + (
        f"  n{size - 1}: {{next: {link_to_start}}}\n"
    )


@pytest.mark.parametrize(
    "doc",
    [
        "nodes: {start: a, a: {next: b}, b: {next: a}}",
        "nodes: {start: a, a: {next: a}}",
        # A tail, then a cycle through an else that is taken without asking
        # the condition placed after it.
        "nodes: {start: t, t: {next: a}, a: {next: {else: b, 'if True': t}}, b: {next: a}}",
        ring(1000, "n0"),
    ],
)
def test_simulate_cycle_without_conditions_trips_at_once(doc):
    engine = WorkflowEngine(doc, max_ops=10_000_000)
    # The interpreter's tracer keeps a few blocks past stop(), which the
    # leak checker of the sanitizer build reports.
    if not SANITIZED:
        tracemalloc.start()
    try:
        with pytest.raises(RuntimeError, match="^Flux Safety Trip: Exceeded 10000000 operations"):
            engine.simulate({})
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Walked to the limit, the path alone would have taken 80 MB.
    assert peak < 2**20


def test_simulate_cycle_through_a_condition_runs_to_the_limit():
    # A condition may answer differently each time: only the limit ends the walk.
    asked = []
    engine = WorkflowEngine(ring(3, "{'if ask()': n0}"), max_ops=3000)
    with pytest.raises(RuntimeError, match="Exceeded 3000 operations"):
        engine.simulate({"ask": lambda: asked.append(1) or True})
    assert len(asked) == 1000


@pytest.mark.skipif(sys.platform != "linux", reason="sends SIGINT to a child")
def test_simulate_long_cycle_walk_stops_on_ctrl_c():
    # A 2,000-node ring whose closing link holds a condition: the walk cannot
    # be known never to end, so only the limit (4294967295 names, far beyond
    # the memory the child may use) would end it.
    script = textwrap.dedent(
        f"""
        import resource
        import kavex_core as k
        if not {SANITIZED!r}:
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        engine = k.WorkflowEngine({ring(2000, "{'if True': n0}")!r}, max_ops=4294967295)
        print("ready", flush=True)
        try:
            engine.simulate({{}})
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """
    )
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert out == "interrupted\n", err
    assert time.monotonic() - sent < 10


# ---------------------------------------------------------------------------
# Fuzzing

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

yamlish = st.text(alphabet=list("abc:-[]{}&*!|>'\"#?,~ \n\t01.\\%@`") + ["\0", "é", "\ufeff"], max_size=80)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(yamlish)
def test_fuzz_text_only_raises_value_error(text):
    try:
        WorkflowEngine(text)
    except ValueError:
        pass


names = st.text(alphabet="abcxyz_\"\\'\n", min_size=1, max_size=6)
steps = st.recursive(
    names.map(lambda n: ("process", n)),
    lambda inner: st.one_of(
        st.lists(inner, max_size=3).map(lambda body: ("run", body)),
        st.lists(inner, max_size=3).map(lambda body: ("while", body)),
        st.tuples(st.lists(inner, max_size=3), st.lists(inner, max_size=3)).map(lambda b: ("if",) + b),
    ),
    max_leaves=12,
)


def to_yaml(step):
    kind = step[0]
    if kind == "process":
        return json.dumps(step[1]) if len(step[1]) % 2 else {"process": step[1]}
    if kind == "run":
        return {"flux": "run", "steps": [to_yaml(s) for s in step[1]]}
    if kind == "while":
        return {"flux": "while", "condition": "False", "do": [to_yaml(s) for s in step[1]]}
    return {"flux": "if", "condition": "0 > 1", "then": [to_yaml(s) for s in step[1]], "else": [to_yaml(s) for s in step[2]]}


def dump(value):
    """Flow-style YAML of `value`; strings are already JSON-quoted."""
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}: {dump(v) if not isinstance(v, str) else json.dumps(v)}" for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(dump(v) for v in value) + "]"
    return value


def model(tree, linear):
    out = []
    for kind, *rest in tree:
        if kind == "process":
            out.append(rest[0])
        elif kind == "run":
            out += model(rest[0], linear)
        elif kind == "if" and not linear:
            out += model(rest[1], linear)  # the condition is false: else
    return out


@settings(max_examples=200, deadline=None)
@given(st.lists(steps, max_size=5))
def test_fuzz_step_trees_round_trip(tree):
    engine = WorkflowEngine("steps: " + dump([to_yaml(s) for s in tree]))
    assert engine.simulate({}) == model(tree, linear=True)
    assert engine.execute({}, lambda name: None) == model(tree, linear=False)
