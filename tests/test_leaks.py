"""Every public operation of every class, its error paths included, repeated
in a child interpreter of its own: the reference counts of the arguments and
of the extension's types come back to where they were, and memory stays
flat.

Each row of CASES builds what its operation needs around two tracked
arguments (an object and a str that is not interned) and returns the
operation. The child runs every row: a warm-up, then the measured rounds,
and reports the counts and the resident set size before and after."""

import asyncio
import copy
import gc
import json
import operator
import os
import subprocess
import sys
import time
import types
import warnings

import pytest

import kavex_core as k
import kavex_shm
from conftest import SANITIZED, rss_bytes

# Rounds of a row whose operation is one call or a few. Rows that do file
# I/O, start threads or loop inside divide it. Under the sanitizer the short
# run checks reference counts and lets the sanitizer see native leaks.
ROUNDS = 300 if SANITIZED else 20_000
# The resident set may grow by this much over a row's measured rounds: a
# leak of one small object per call (20,000 x 16 bytes) already exceeds it.
RSS_TOLERANCE = 256 * 1024

CASES = {}


def case(name, divisor=1):
    def register(build):
        CASES[name] = (build, divisor)
        return build

    return register


def expect(error, call, *args, **kwargs):
    """Calls and requires `error` (a type, or a (type, message) pair)."""
    kind, message = error if isinstance(error, tuple) else (error, None)
    try:
        call(*args, **kwargs)
    except kind as exc:
        if message is not None and str(exc) != message:
            raise AssertionError(f"{kind.__name__}: {exc!s} instead of {message}") from exc
    else:
        raise AssertionError(f"{kind.__name__} not raised")


class Schema:
    def __init__(self, refuse=False):
        self.refuse = refuse

    def model_validate(self, data):
        if self.refuse:
            raise ValueError("refused")
        return data


class Delta:
    """A transaction-like object for proxies: takes every reported write."""

    def log_delta(self, path, old, new):
        pass


# ---------------------------------------------------------------------------
# State and its faces


@case("State construction with every zone")
def _(arg, text):
    return lambda: k.State(data={text: arg}, heavy={"h": arg}, signal={text: 1}, version=2)


@case("State.update, the zones, the meta log and the hub", divisor=4)
def _(arg, text):
    state = k.State(data={"domain": {"d": 1}, "global": {"g": 1}})
    receiver = state.signal.subscribe()

    def op():
        new = state.update(data={text: arg}, heavy={"h": arg}, signal={text: arg})
        receiver.recv()
        new.data.to_dict(), new.heavy["h"], new.signals.to_dict(), new.version
        new.log_meta(text, "message")
        [(e.key, e.message, e.timestamp) for e in new.get_meta_logs()[-2:]]
        new.meta, new.restrict_view()
        new.domain.d, getattr(new, "global").g, new.domain_proxy(read_only=True)

    return op


@case("State.update refused: a zone that is no dict; a signal without text")
def _(arg, text):
    state = k.State()
    unraisable = []

    class NoText:
        def __str__(self):
            raise ValueError(text)

    def op():
        expect(TypeError, state.update, data=[(text, arg)])
        expect(TypeError, state.update, signal=[{text: 1}, arg])
        expect(TypeError, k.State, data=arg)
        # A signal value whose text cannot be made goes to the unraisable hook.
        hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
        try:
            state.update(signal={text: NoText()})
        finally:
            sys.unraisablehook = hook
        assert len(unraisable) == 1
        unraisable.clear()

    return op


@case("FrozenDict reads, copies and refused writes")
def _(arg, text):
    frozen = k.FrozenDict({text: arg, "n": {"inner": arg}})

    def op():
        frozen[text], frozen.get("missing", arg), frozen.keys(), frozen.values(), frozen.items()
        frozen.to_dict(), copy.deepcopy(frozen)
        expect(KeyError, frozen.__getitem__, "missing")
        expect(k.ContextError, frozen.__setitem__, text, arg)
        expect(AttributeError, getattr, frozen, "missing")

    return op


@case("OutboxMsg, ProcessContext and its outbox")
def _(arg, text):
    state = k.State(data={"domain": {"d": arg}, "global": {"g": arg}})

    def op():
        msg = k.OutboxMsg(text, arg)
        msg.topic, msg.payload
        ctx = k.ProcessContext(state, {text: arg}, k.Transaction())
        ctx.outbox.add(msg)
        ctx.outbox.messages, ctx.state, ctx.local, ctx.tx, ctx.version, ctx.data
        ctx.domain_ctx.d, ctx.global_ctx.g
        expect(AttributeError, getattr, ctx, text)
        expect(TypeError, k.ProcessContext, state, arg)

    return op


# ---------------------------------------------------------------------------
# Engine and transactions


@case("KavexEngine: a transaction commits data, signals and messages")
def _(arg, text):
    engine = k.KavexEngine()
    engine.set_schema(Schema())
    sink = []
    engine.attach_worker(sink.append)

    def op():
        with engine.transaction(write_timeout_ms=10_000) as tx:
            tx.update(data={text: arg, "n": {"inner": arg}}, heavy={"h": arg}, signal={"s": arg})
            tx.outbox.add(k.OutboxMsg(text, arg))
            tx.pending_data, tx.pending_heavy, tx.pending_signal, tx.write_timeout_ms
        engine.process_outbox()
        sink.clear()

    return op


@case("KavexEngine: failed commits (schema violation, write time-out)", divisor=10)
def _(arg, text):
    engine = k.KavexEngine()
    engine.set_schema(Schema(refuse=True))
    timed_out = k.KavexEngine()

    def commit(e, timeout=5000):
        with e.transaction(write_timeout_ms=timeout) as tx:
            tx.update(data={text: arg})
            tx.outbox.add(k.OutboxMsg(text, arg))
            if timeout == 0:
                time.sleep(0.002)

    def op():
        expect(k.SchemaViolationError, commit, engine)
        expect(k.WriteTimeoutError, commit, timed_out, 0)

    return op


@case("KavexEngine: compare-and-swap, conflicts and retry decisions")
def _(arg, text):
    engine = k.KavexEngine()

    def op():
        version = engine.state.version
        engine.compare_and_swap(version, data={text: arg}, requester=text)
        expect(k.ContextError, engine.compare_and_swap, version, data={text: arg}, requester=text)
        decision = engine.report_conflict(text)
        decision.should_retry, decision.wait_ms, repr(decision)
        engine.report_success(text)

    return op


@case("KavexEngine: commit_state, setters, a failing worker")
def _(arg, text):
    engine = k.KavexEngine()
    state = k.State(data={text: arg})
    audit = k.AuditSystem()

    def failing(msg):
        raise ValueError(msg.topic)

    def op():
        engine.commit_state(state)
        engine.set_strict_mode(True), engine.set_audit_system(audit), engine.set_schema(None)
        with engine.transaction() as tx:
            tx.outbox.add(k.OutboxMsg(text, arg))
        engine.attach_worker(failing)
        expect(ValueError, engine.process_outbox)
        engine.attach_worker(lambda msg: None)
        engine.process_outbox()
        engine.attach_worker(None)
        expect(TypeError, engine.commit_state, arg)
        expect(OverflowError, engine.compare_and_swap, -1)

    return op


@case("Transaction alone: shadow copies, internal log, argument errors")
def _(arg, text):
    def op():
        tx = k.Transaction(write_timeout_ms=100)
        tx.get_shadow([arg, {text: arg}], _path=text)
        tx.log_internal(text, "SET", arg, arg, None, text)
        tx.update(data={text: arg})
        expect(TypeError, tx.log_internal, text, arg)
        expect(TypeError, k.Transaction, engine=arg)

    return op


@case("KavexEngine.execute_process_async, plain and coroutine", divisor=20)
def _(arg, text):
    engine = k.KavexEngine()
    loop = asyncio.new_event_loop()

    def plain(ctx):
        return arg

    async def coroutine(ctx):
        return ctx.state

    def op():
        loop.run_until_complete(engine.execute_process_async(text, plain))
        loop.run_until_complete(engine.execute_process_async(text, coroutine))

    return op


# ---------------------------------------------------------------------------
# Access control


@case("ContextGuard: reads, nested wraps and reported writes in a transaction")
def _(arg, text):
    target = types.SimpleNamespace(
        items=[1, arg], frozen=[arg], box={"k": arg}, obj=types.SimpleNamespace(v=arg), out=None
    )

    def op():
        tx = k.Transaction()
        g = k.ContextGuard(target, ["frozen", "box", "obj.v"], ["items", "out"], tx=tx, strict_mode=True)
        tracked = g.items
        tracked.append(arg), tracked[0]
        tracked[1] = text
        frozen = g.frozen
        frozen[0], len(frozen), repr(frozen)
        g.box.k, g["box"]["k"], g.obj.v
        g.out = arg
        g["out"] = text
        g.log = arg

    return op


@case("ContextGuard refusals: reads, writes, deletions, strict zones")
def _(arg, text):
    target = {"secret": arg, "r": [arg]}
    g = k.ContextGuard(target, ["r"], [], tx=k.Transaction(), strict_mode=True)

    def op():
        expect((PermissionError, "Illegal Read: 'secret'"), getattr, g, "secret")
        expect(PermissionError, g.__getitem__, "secret")
        expect(PermissionError, setattr, g, "r", arg)
        expect(PermissionError, getattr, g, "_private")
        expect(NotImplementedError, g.__delitem__, "r")
        expect(AttributeError, delattr, g, "log")
        expect(PermissionError, k.ContextGuard, target, ["sig_x"], [], strict_mode=True)
        expect(TypeError, k.ContextGuard, target, 5, [])
        frozen = g["r"]
        expect(TypeError, operator.setitem, frozen, 0, arg)
        expect(IndexError, frozen.__getitem__, 5)
        "r" in g, list(iter(g))

    return op


@case("SupervisorProxy: reads, nested proxies, reported and refused writes")
def _(arg, text):
    target = {"a": {"b": arg}, "n": types.SimpleNamespace(v=arg)}

    def op():
        p = k.SupervisorProxy(target, text, transaction=Delta())
        p.a.b, p["a"]["b"], p.n.v, p.path, p.read_only, p.supervisor_target, p.is_proxy()
        p["a"]["b"] = arg
        p.n.v = arg
        "a" in p, list(p), p.to_dict()
        ro = k.SupervisorProxy(target, text, read_only=True)
        expect(PermissionError, setattr, ro.n, "v", arg)
        expect(PermissionError, ro.__setitem__, "a", arg)
        expect(KeyError, p.__getitem__, "missing")
        expect(TypeError, k.SupervisorProxy, target, arg)

    return op


# ---------------------------------------------------------------------------
# Reference store, conflicts, audit


@case("SupervisorCore: every method, and keys created and removed")
def _(arg, text):
    store = k.SupervisorCore()

    def op():
        store.write(text, arg)
        store.write(text, arg)
        store.read(text), store.get_version(text), store.contains(text), store.keys()
        store.remove(text), store.read(text), store.remove(text)
        expect(TypeError, store.write, arg, arg)

    return op


@case("ConflictManager: backoff, the priority holder, argument errors")
def _(arg, text):
    def op():
        m = k.ConflictManager(max_retries=1, base_backoff_ms=1)
        m.report_conflict(text), m.report_conflict(text)
        m.report_conflict("other").wait_ms, m.is_blocked(), m.is_blocked(text), m.get_failure_count(text)
        m.report_success(text)
        expect(TypeError, m.report_conflict, arg)

    return op


@case("AuditSystem: warnings, a blocked key, stop and abort, the log")
def _(arg, text):
    block = k.AuditSystem(k.AuditRecipe(k.AuditLevel.Block, threshold_max=2, threshold_min=1), capacity=8)
    stop = k.AuditSystem(k.AuditRecipe(k.AuditLevel.Stop))
    abort = k.AuditSystem(k.AuditRecipe(k.AuditLevel.Abort))

    def op():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            expect(k.AuditWarning, block.log_fail, text)
            expect(k.AuditWarning, block.log_fail, text)
            expect(k.AuditBlockError, block.log_fail, text)
        block.log_success(text)
        expect(k.AuditStopError, stop.log_fail, text)
        expect(k.AuditAbortError, abort.log_fail, text)
        block.log(text, text)
        [(e.key, e.message, e.timestamp, str(e)) for e in block.get_logs()]
        block.get_count(text), block.get_count_all(), block.ring_buffer_len
        expect(TypeError, block.log, arg, text)

    return op


@case("AuditRecipe and AuditLevel: construction, setters, comparisons")
def _(arg, text):
    def op():
        recipe = k.AuditRecipe(k.AuditLevel.Count, threshold_max=5)
        recipe.level = k.AuditLevel.Abort
        recipe.threshold_max, recipe.threshold_min, recipe.reset_on_success = 4, 1, False
        recipe.level == 1, int(recipe.level), repr(recipe.level), k.AuditLevel.Block != arg
        expect(TypeError, setattr, recipe, "reset_on_success", arg)
        k.AuditSystem(recipe, capacity=4)

    return op


# ---------------------------------------------------------------------------
# Workflows and configuration

FLOW = """
steps:
  - start
  - flux: if
    condition: "domain['go']"
    then: [yes]
    else: [no]
  - flux: while
    condition: "len(seen) < 3"
    do: [again]
  - flux: run
    steps: [a, b]
"""


@case("WorkflowEngine: parse, run, observe, simulate", divisor=10)
def _(arg, text):
    def op():
        seen = []
        engine = k.WorkflowEngine(FLOW, max_ops=100)
        engine.add_state_observer(lambda old, new: arg)
        engine.execute({"domain": {"go": arg}, "seen": seen}, seen.append)
        engine.simulate({"domain": {"go": True}, "seen": [1, 2, 3]})
        engine.fsm_state, engine.state, engine.state_history

    return op


@case("WorkflowEngine errors: YAML, a failing process, the operation limit", divisor=4)
def _(arg, text):
    # Fresh engines: an engine's state history grows with every run by design.
    def boom(name):
        raise ValueError(text)

    def op():
        expect(ValueError, k.WorkflowEngine, "steps: [{flux: if}]")
        expect(ValueError, k.WorkflowEngine, "steps: [unclosed")
        expect(ValueError, k.WorkflowEngine("steps: [a]").execute, {}, boom)
        endless = k.WorkflowEngine("steps: [{flux: while, condition: 'True', do: [a]}]", max_ops=20)
        expect(RuntimeError, endless.execute, {}, lambda name: arg)
        unknown = k.WorkflowEngine("steps: [{flux: if, condition: nothing, then: [a]}]")
        expect(NameError, unknown.execute, {}, lambda name: arg)

    return op


@case("WorkflowEngine.execute_async with a coroutine process", divisor=50)
def _(arg, text):
    loop = asyncio.new_event_loop()

    async def process():
        return arg

    async def run():
        engine = k.WorkflowEngine("steps: [a, b]")
        return await engine.execute_async({}, lambda name: process())

    def op():
        loop.run_until_complete(run())

    return op


@case("ConfigLoader: a valid schema and refused ones")
def _(arg, text):
    def op():
        k.ConfigLoader.load_from_string("context:\n  global:\n    port: {type: int, required: true}\n")
        expect(k.SchemaViolationError, k.ConfigLoader.load_from_string, "context: {global: {port: {required: yes}}}")
        expect(k.SchemaViolationError, k.ConfigLoader.load_from_string, "context: [unclosed")
        expect(TypeError, k.ConfigLoader.load_from_string, arg)

    return op


# ---------------------------------------------------------------------------
# Signals and shared memory


@case("SignalHub and SignalReceiver: publish, subscribe, receive")
def _(arg, text):
    hub = k.SignalHub()
    receiver = hub.subscribe()

    def op():
        hub.publish(text)
        receiver.recv()
        extra = hub.subscribe()
        hub.publish(text), extra.recv(), receiver.recv()
        expect(TypeError, hub.publish, arg)

    return op


@case("SignalReceiver errors: lag and a closed channel", divisor=20)
def _(arg, text):
    def op():
        hub = k.SignalHub()
        receiver = hub.subscribe()
        for _ in range(130):
            hub.publish(text)
        expect((RuntimeError, "Channel Lagged: missed 2 messages"), receiver.recv)
        del hub
        for _ in range(128):
            receiver.recv()
        expect(StopAsyncIteration, receiver.recv)

    return op


@case("BufferDescriptor: construction, fields, argument errors")
def _(arg, text):
    def op():
        d = kavex_shm.BufferDescriptor(text, 64, [2, 4], "float32")
        d.name, d.size, d.shape, d.dtype, repr(d)
        expect(TypeError, kavex_shm.BufferDescriptor, text, 64, arg, "f")
        expect(OverflowError, kavex_shm.BufferDescriptor, text, -1, [1], "f")

    return op


@case("MemoryRegistry: log, a scan that cleans a dead process's segment past a bad line", divisor=40)
def _(arg, text):
    dead = subprocess.Popen(["true"])
    dead.wait()
    name = f"/kavex-leak-{os.getpid()}"
    # Many lines per scan: whatever a line costs, a leak of it multiplies.
    record = {"name": "/kept", "pid": os.getpid(), "session": text, "size": 1, "ts": 0.0}
    content = "".join(
        ['{"name": "x", "pid": "not a number"}\n', "not json\n"]
        + [json.dumps(dict(record, name=f"/kept{i}")) + "\n" for i in range(100)]
        + [json.dumps(dict(record, name=name, pid=dead.pid)) + "\n"]
    )

    def op():
        fd = os.open("/dev/shm" + name, os.O_RDWR | os.O_CREAT, 0o600)
        os.ftruncate(fd, 4096)
        os.close(fd)
        with open(".kavex_memory_registry.jsonl", "w") as f:
            f.write(content)
        registry = k.shm.MemoryRegistry(text)  # scans, and removes the segment
        registry.log_allocation(text, 1)
        registry.scan_zombies()
        registry.cleanup()
        expect(TypeError, registry.log_allocation, arg, 1)
        assert not os.path.exists("/dev/shm" + name)
        with open(".kavex_memory_registry.jsonl") as f:
            assert len(f.readlines()) == 101  # the live records and the new one

    return op


# ---------------------------------------------------------------------------
# The runner


def tracked_types():
    seen = {}
    for module in (k, k.shm, kavex_shm):
        for value in vars(module).values():
            if isinstance(value, type):
                seen[id(value)] = value
    # Types handed out by operations, not attributes of a module.
    tx = k.Transaction()
    g = k.ContextGuard(types.SimpleNamespace(a=[1], b=[1]), ["b"], ["a"], tx=tx)
    for value in (g.a, g.b, k.ProcessContext(k.State(), {}).outbox, tx.outbox):
        seen[id(type(value))] = type(value)
    return sorted(seen.values(), key=lambda t: t.__qualname__)


def reference_counts(objects):
    # The interpreter's attribute-lookup cache holds the names it last looked
    # up (the tracked text is one); emptied, it cannot make counts differ.
    sys._clear_type_cache()
    return [sys.getrefcount(o) for o in objects]


def measure(name):
    """Runs one row in this process; returns its figures."""
    build, divisor = CASES[name]
    rounds = max(ROUNDS // divisor, 10)
    arg, text = object(), "".join(["tracked", " text"])
    op = build(arg, text)
    tracked = [arg, text] + tracked_types()
    # Long enough for the allocator's and the interpreter's own caches to
    # settle: their growth stops, a leak's goes on.
    for _ in range(max(rounds // 2, 5)):
        op()
    gc.collect()
    counts = reference_counts(tracked)
    before, started = rss_bytes(), time.perf_counter()
    for _ in range(rounds):
        op()
    seconds = time.perf_counter() - started
    gc.collect()
    after = rss_bytes()
    counts_after = reference_counts(tracked)
    names = ["argument", "text argument"] + [t.__qualname__ for t in tracked[2:]]
    changed = {n: (b, a) for n, b, a in zip(names, counts, counts_after) if b != a}
    return {"rounds": rounds, "seconds": round(seconds, 2), "rss_before": before, "rss_after": after, "changed": changed}


def main(out_path):
    """The child's entry: runs every row in a scratch directory (the
    registry row writes its file there) and writes the figures as JSON."""
    results = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", k.AuditWarning)
        for name in CASES:
            try:
                results[name] = measure(name)
            except Exception as exc:  # noqa: BLE001 - reported per row
                results[name] = {"error": f"{type(exc).__name__}: {exc}"}
    with open(out_path, "w") as f:
        json.dump(results, f)


@pytest.fixture(scope="module")
def figures(tmp_path_factory):
    work = tmp_path_factory.mktemp("leaks")
    out = work / "figures.json"
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    script = f"import sys; sys.path.insert(0, {tests_dir!r}); import test_leaks; test_leaks.main({str(out)!r})"
    child = subprocess.run(
        [sys.executable, "-c", script], cwd=work, capture_output=True, text=True, timeout=600
    )
    assert child.returncode == 0, child.stderr[-4000:]
    with open(out) as f:
        results = json.load(f)
    if os.environ.get("KAVEX_LEAK_FIGURES"):
        for name, row in results.items():
            print(f"{name}: {row}", file=sys.stderr)
    return results


@pytest.mark.timeout(900)
@pytest.mark.parametrize("name", list(CASES))
def test_repeated_operations_keep_counts_and_memory_flat(figures, name):
    row = figures[name]
    assert "error" not in row, row.get("error")
    assert row["changed"] == {}, "reference counts moved (before, after)"
    if not SANITIZED:
        grown = row["rss_after"] - row["rss_before"]
        assert grown < RSS_TOLERANCE, f"resident set grew by {grown} bytes over {row['rounds']} rounds"
