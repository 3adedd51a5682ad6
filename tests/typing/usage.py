"""Typed use of every public class, the way the README uses them.

Never run: `make typecheck` checks it with `mypy --strict` against the
stubs, so a stub that loses a method or gets a signature or a result type
wrong fails the check."""

import asyncio
import warnings
from types import SimpleNamespace
from typing import Any

from typing_extensions import assert_type

import kavex_core as k
import kavex_shm
from kavex_core import shm


class Model:
    @staticmethod
    def model_validate(data: dict[str, Any]) -> dict[str, Any]:
        return data


def state() -> None:
    s1 = k.State(data={"domain": {"user": "ada"}, "counter": 0}, meta_capacity=10)
    s2 = s1.update(data={"counter": 1}, signal={"ready": True})
    assert_type(s2, k.State)
    assert_type(s2.version, int)
    assert_type(s2.data, k.FrozenDict)
    assert_type(s2.signals.to_dict(), dict[Any, Any])
    entries: list[k.MetaLogEntry] = s2.meta + s2.get_meta_logs()
    texts: list[str] = [f"{e.key} {e.message} {e.timestamp:.0f}" for e in entries]
    s2.log_meta("k", "message")
    frozen = k.FrozenDict({"a": 1})
    pairs: list[tuple[Any, Any]] = frozen.items()
    print(texts, pairs, frozen.get("a", 0), frozen.keys(), frozen.values(), frozen["a"], frozen.a)
    print(s2.restrict_view().heavy, getattr(s2, "global"))


def engine() -> None:
    engine = k.KavexEngine()
    engine.set_schema(Model)
    engine.set_schema(None)
    engine.set_strict_mode(False)
    engine.set_audit_system(k.AuditSystem())
    with engine.transaction(write_timeout_ms=100) as tx:
        assert_type(tx, k.Transaction)
        tx.update(data={"counter": 1}, heavy={"blob": b""}, signal={"go": 1})
        tx.outbox.add(k.OutboxMsg("audit", {"who": "p1"}))
        pending: dict[str, object] = tx.pending_data
        print(pending, tx.pending_heavy, tx.pending_signal, tx.write_timeout_ms)
    engine.attach_worker(lambda msg: print(msg.topic, msg.payload))
    engine.process_outbox()
    v = engine.state.version
    try:
        engine.compare_and_swap(v, data={"counter": 2}, requester="p1")
    except k.ContextError:
        decision = engine.report_conflict("p1")
        assert_type(decision.wait_ms, int)
        assert_type(decision.should_retry, bool)
    engine.report_success("p1")
    engine.commit_state(engine.state.update(data={"counter": 3}))

    cm = k.ConflictManager(max_retries=2, base_backoff_ms=10)
    assert_type(cm.report_conflict("p1"), k.RetryDecision)
    assert_type(cm.is_blocked("p2"), bool)
    assert_type(cm.get_failure_count("p1"), int)
    cm.report_success("p1")

    async def process(ctx: k.ProcessContext) -> int:
        outbox_messages: list[k.OutboxMsg] = ctx.outbox.messages
        print(ctx.state, ctx.local, ctx.tx, ctx.domain_ctx, ctx.global_ctx, ctx.version, outbox_messages)
        return 1

    assert_type(asyncio.run(engine.execute_process_async("p1", process)), int)
    assert_type(asyncio.run(engine.execute_process_async("p2", lambda ctx: str(ctx.version))), str)


def signals_and_proxies() -> None:
    hub = k.SignalHub()
    receiver: k.SignalReceiver = hub.subscribe()
    assert_type(hub.publish("go"), int)
    assert_type(receiver.recv(), str)

    s1 = k.State(data={"domain": {"user": "ada"}})
    p = s1.domain
    if p is not None:
        print(p.user, p.path, p.read_only, p.supervisor_target, p.is_proxy(), p.to_dict(), "user" in p)
    writable = s1.domain_proxy(read_only=False)
    if writable is not None:
        writable.user = "bob"
    proxy = k.SupervisorProxy({"a": 1}, "root", read_only=True, transaction=None)
    print(proxy["a"], list(proxy))


def guards() -> None:
    engine = k.KavexEngine()
    ctx = SimpleNamespace(user=SimpleNamespace(name="ada"), orders=[], secret="t0k3n")
    with engine.transaction() as tx:
        g = k.ContextGuard(ctx, inputs=["user"], outputs=["orders", "result"], tx=tx, strict_mode=True)
        print(g.user.name, g._target, "user" in g)
        g.orders.append({"id": 1})
        g.result = 42
        g.log = "notes"
    k.ContextGuard(ctx, ["user"], [], path_prefix="ctx", is_admin=True)


def store_audit_config() -> None:
    store = k.SupervisorCore()
    store.write("config", {"retries": 3})
    print(store.read("config"), store.contains("config"), store.keys())
    assert_type(store.get_version("config"), int | None)
    assert_type(store.remove("config"), bool)

    recipe = k.AuditRecipe(k.AuditLevel.Block, threshold_max=3, threshold_min=2, reset_on_success=True)
    recipe.threshold_max = 4
    audit = k.AuditSystem(recipe, capacity=1000)
    with warnings.catch_warnings():
        warnings.simplefilter("error", k.AuditWarning)
        try:
            audit.log_fail("p1")
        except (k.AuditBlockError, k.AuditAbortError, k.AuditStopError, k.AuditWarning):
            pass
    audit.log_success("p1")
    audit.log("p1", "note")
    logs: list[k.AuditLogEntry] = audit.get_logs()
    print([(e.key, e.message, e.timestamp) for e in logs], audit.ring_buffer_len)
    assert_type(audit.get_count("p1") + audit.get_count_all(), int)
    print(int(k.AuditLevel.Count), k.AuditLevel.Stop == 0)

    try:
        k.ConfigLoader.load_from_string("context:\n  global:\n    port: {required: yes}\n")
    except k.SchemaViolationError as err:
        print(err)


def workflows() -> None:
    wf = k.WorkflowEngine("steps: [fetch]", max_ops=10000, debug=False)
    wf.add_state_observer(lambda old, new: print(old, "->", new))
    names = wf.execute({"domain": {}}, print)
    assert_type(names, list[str])
    history: list[k.FSMState] = wf.state_history
    print(history, wf.fsm_state == k.FSMState.Complete, wf.state, wf.simulate({}))

    async def main() -> list[str]:
        return await wf.execute_async({"domain": {}}, print)

    assert_type(asyncio.run(main()), list[str])


def shared_memory() -> None:
    frame = shm.BufferDescriptor("camera-frames", 921600, (480, 640, 3), "uint8")
    assert kavex_shm.BufferDescriptor is shm.BufferDescriptor
    shape: list[int] = frame.shape
    print(frame.name, frame.size, frame.dtype, shape)
    registry = shm.MemoryRegistry("worker-7")
    registry.log_allocation("/frames-7", 921600)
    registry.scan_zombies()
    registry.cleanup()


def write_timeout() -> None:
    try:
        with k.Transaction(k.KavexEngine(), write_timeout_ms=0):
            pass
    except k.WriteTimeoutError as err:
        print(err)
