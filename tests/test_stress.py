"""Threads sharing one object of each kind while another thread runs the
cycle collector without pause: nothing crashes, nothing hangs (every wait
has a time-out), and the counts add up."""

import gc
import os
import sys
import threading
import time
import types

import pytest

import kavex_core as k
from conftest import SANITIZED

pytestmark = pytest.mark.timeout(240)

THREADS = 4
# Operations per thread; the sanitizer build runs a tenth.
PER_THREAD = 200 if SANITIZED else 2000
# Every wait of a test, and all the joins of one run_threads together, end
# within this time, well inside the time-out: a thread that is stuck fails
# its own assertion instead of taking the whole test down.
JOIN_SECONDS = 100


@pytest.fixture(autouse=True)
def only_new_objects_collected():
    """Sets aside what the session allocated before the test, so that each
    of the collector thread's full collections (the interpreter lock held
    throughout) walks what the test builds, not the whole session's heap."""
    gc.freeze()
    yield
    gc.unfreeze()


def run_threads(*jobs):
    """Runs each callable on a thread of its own next to a thread that calls
    gc.collect() until they end; fails on a thread still running after the
    time-out or on any exception a thread raised. Returns the number of
    collections made meanwhile."""
    errors = []
    done = threading.Event()
    collections = 0

    def guarded(job):
        try:
            job()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def collect():
        nonlocal collections
        while not done.is_set():
            gc.collect()
            collections += 1

    collector = threading.Thread(target=collect, daemon=True)
    threads = [threading.Thread(target=guarded, args=(job,), daemon=True) for job in jobs]
    # Frequent switches between threads: more interleavings per run.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0002)
    try:
        collector.start()
        for t in threads:
            t.start()
        deadline = time.monotonic() + JOIN_SECONDS
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
    finally:
        # Also when the test is interrupted: a collector left running makes
        # every later gc.collect() return at once, collecting nothing.
        done.set()
        collector.join(JOIN_SECONDS)
        sys.setswitchinterval(interval)
    assert not any(t.is_alive() for t in threads + [collector]), "a thread hangs"
    assert errors == []
    assert collections > 0
    if os.environ.get("KAVEX_STRESS_FIGURES"):
        print(f"{len(jobs)} threads, {collections} collections meanwhile", file=sys.stderr)
    return collections


def test_one_engine():
    engine = k.KavexEngine()
    engine.compare_and_swap(1, data={"counter": 0})
    delivered = []
    engine.attach_worker(delivered.append)
    committing = threading.Event()

    def commit(t):
        for i in range(PER_THREAD):
            with engine.transaction(write_timeout_ms=60_000) as tx:
                tx.update(data={f"t{t}": i}, signal={"s": i})
                tx.outbox.add(k.OutboxMsg(f"t{t}", i))
        committing.set()

    def increment(name):
        for _ in range(PER_THREAD):
            while True:
                state = engine.state
                try:
                    engine.compare_and_swap(
                        state.version, data={"counter": state.data["counter"] + 1}, requester=name
                    )
                except k.ContextError:
                    engine.report_conflict(name)
                    continue
                engine.report_success(name)
                break

    def deliver():
        committing.wait(JOIN_SECONDS)
        for _ in range(PER_THREAD):
            engine.process_outbox()

    run_threads(
        *(lambda t=t: commit(t) for t in range(THREADS // 2)),
        *(lambda t=t: increment(f"cas{t}") for t in range(THREADS // 2)),
        deliver,
    )
    engine.process_outbox()
    per_kind = (THREADS // 2) * PER_THREAD
    assert engine.state.version == 2 + 2 * per_kind
    assert engine.state.data["counter"] == per_kind
    assert {engine.state.data[f"t{t}"] for t in range(THREADS // 2)} == {PER_THREAD - 1}
    assert len(delivered) == per_kind
    for t in range(THREADS // 2):
        assert [m.payload for m in delivered if m.topic == f"t{t}"] == list(range(PER_THREAD))


def test_one_hub():
    # Publishers move in rounds and wait for every receiver to catch up, so
    # no more than the ring's 128 messages are ever unread: nothing may be
    # missed, and each receiver gets every message once, in each
    # publisher's order.
    per_round, rounds = 128 // THREADS, PER_THREAD // 25
    hub = k.SignalHub()
    receivers = [hub.subscribe() for _ in range(THREADS)]
    received = [[] for _ in receivers]
    progress = threading.Condition()
    round_done = threading.Barrier(THREADS, timeout=JOIN_SECONDS)

    def receive(index):
        r, got = receivers[index], received[index]
        while True:
            try:
                text = r.recv()
            except StopAsyncIteration:
                return
            got.append(text)
            # The publishers wait for whole rounds, so only the end of one
            # wakes them. Waking all four on every message made each message
            # cost several lock hand-overs under the interpreter lock, which
            # on 3.10 now and then piled up into minutes.
            if len(got) % (per_round * THREADS) == 0:
                with progress:
                    progress.notify_all()

    def publish(p):
        for n in range(rounds):
            for i in range(per_round):
                assert hub.publish(f"{p}:{n * per_round + i}") == THREADS
            round_done.wait()
            with progress:
                caught_up = progress.wait_for(
                    lambda: all(len(got) >= (n + 1) * per_round * THREADS for got in received), JOIN_SECONDS
                )
            assert caught_up, "a receiver fell behind"

    receiving = [threading.Thread(target=receive, args=(i,), daemon=True) for i in range(THREADS)]
    for t in receiving:
        t.start()
    run_threads(*(lambda p=p: publish(p) for p in range(THREADS)))
    del hub, receivers  # the last sender goes: receivers see the channel close
    deadline = time.monotonic() + JOIN_SECONDS
    for t in receiving:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in receiving)
    expected = [str(i) for i in range(rounds * per_round)]
    for got in received:
        assert len(got) == THREADS * rounds * per_round
        for p in range(THREADS):
            assert [text.split(":")[1] for text in got if text.startswith(f"{p}:")] == expected


def test_one_guard_inside_a_transaction():
    class Counting(dict):
        writes = 0

        def __setitem__(self, key, value):
            type(self).writes += 1
            super().__setitem__(key, value)

    engine = k.KavexEngine()
    target = Counting(r=types.SimpleNamespace(v=1), secret=0)
    refused = []

    with engine.transaction(write_timeout_ms=600_000) as tx:
        g = k.ContextGuard(target, ["r"], [f"w{t}" for t in range(THREADS)], tx=tx)

        def work(t):
            for i in range(PER_THREAD):
                g[f"w{t}"] = i
                assert g["r"].v == 1
                try:
                    g["secret"]
                except PermissionError:
                    refused.append(t)
                tx.update(data={f"w{t}": i})

        run_threads(*(lambda t=t: work(t) for t in range(THREADS)))
    assert Counting.writes == THREADS * PER_THREAD
    assert len(refused) == THREADS * PER_THREAD
    assert engine.state.version == 2
    assert engine.state.data.to_dict() == {f"w{t}": PER_THREAD - 1 for t in range(THREADS)}
    assert all(target[f"w{t}"] == PER_THREAD - 1 for t in range(THREADS))


def test_one_store():
    store = k.SupervisorCore()
    store.write("shared", -1)

    def work(t):
        mine = object()
        for i in range(PER_THREAD):
            store.write(f"own{t}", mine)
            store.write("shared", i)
            assert store.read(f"own{t}") is mine
            store.write(f"scratch{t}", i)
            assert store.remove(f"scratch{t}")
            assert "shared" in store.keys() and store.contains(f"own{t}")

    run_threads(*(lambda t=t: work(t) for t in range(THREADS)))
    assert store.get_version("shared") == THREADS * PER_THREAD
    assert [store.get_version(f"own{t}") for t in range(THREADS)] == [PER_THREAD - 1] * THREADS
    assert sorted(store.keys()) == sorted(["shared"] + [f"own{t}" for t in range(THREADS)])


def test_one_audit_system():
    audit = k.AuditSystem(k.AuditRecipe(k.AuditLevel.Count), capacity=64)

    def work(t):
        for _ in range(PER_THREAD):
            audit.log_fail("shared")
            audit.log_fail(f"own{t}")
            audit.log(f"own{t}", "event")
            audit.get_logs()

    run_threads(*(lambda t=t: work(t) for t in range(THREADS)))
    assert audit.get_count("shared") == THREADS * PER_THREAD
    assert [audit.get_count(f"own{t}") for t in range(THREADS)] == [PER_THREAD] * THREADS
    assert audit.get_count_all() == 3 * THREADS * PER_THREAD
    assert audit.ring_buffer_len == 64


def test_one_workflow_engine():
    flow = k.WorkflowEngine("steps: [a, {flux: while, condition: 'len(seen) < 3', do: [b]}, {flux: run, steps: [c]}]")
    transitions = []
    flow.add_state_observer(lambda old, new: transitions.append(new))
    runs = PER_THREAD // 2

    def work(t):
        for _ in range(runs):
            seen = []
            assert flow.execute({"seen": seen}, seen.append) == ["a", "b", "b", "c"]
            assert seen == ["a", "b", "b", "c"]

    run_threads(*(lambda t=t: work(t) for t in range(THREADS)))
    total = THREADS * runs
    assert len(transitions) == 2 * total
    assert len(flow.state_history) == 1 + 2 * total
    assert flow.fsm_state == k.FSMState.Complete
