"""KavexEngine: commits, compare-and-swap, outbox delivery, slots."""

import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import kavex_core as k
from conftest import calling


def test_new_engine():
    e = k.KavexEngine()
    assert e.state.version == 1 and e.state.data.to_dict() == {}
    assert e.state.get_meta_logs() == []


def test_compare_and_swap_checks_written_keys_only():
    e = k.KavexEngine()
    e.compare_and_swap(1, data={"a": 1})
    assert e.state.version == 2
    with pytest.raises(k.ContextError) as info:
        e.compare_and_swap(1, data={"a": 2})
    assert str(info.value) == "CAS Version Mismatch (Conflict Detected): Expected 1, Found 2 (Keys Changed)"
    assert e.state.data["a"] == 1
    e.compare_and_swap(1, data={"b": 2})  # untouched key: rebased
    assert e.state.version == 3 and e.state.data.to_dict() == {"a": 1, "b": 2}
    e.compare_and_swap(2, data={"a": 3})  # written at 2, not after
    assert e.state.data["a"] == 3


def test_dict_values_conflict_through_their_inner_keys():
    e = k.KavexEngine()
    e.compare_and_swap(1, data={"domain": {"user": 1}})
    with pytest.raises(k.ContextError):
        e.compare_and_swap(1, data={"domain": {"user": 2}})
    e.compare_and_swap(1, data={"domain": {"team": 2}})  # "domain" itself is not consulted
    e.compare_and_swap(1, data={"domain": {}})
    with pytest.raises(k.ContextError):
        e.compare_and_swap(1, heavy={"domain": 5})  # data and heavy share the index
    assert e.state.data["domain"] == {}


def test_stale_non_dict_zone_skips_the_check_and_fails_in_update():
    e = k.KavexEngine()
    e.compare_and_swap(1, data={"a": 1})
    with pytest.raises(TypeError, match="argument 'data'"):
        e.compare_and_swap(1, data=[("a", 2)])
    assert e.state.version == 2


def test_vip_holder_blocks_other_writers_before_the_version_check():
    e = k.KavexEngine()
    for _ in range(6):
        e.report_conflict("vip")
    for requester in (None, "other"):
        with pytest.raises(k.ContextError, match=r"^System Busy \(VIP Access Only\)$"):
            e.compare_and_swap(99, data={"x": 1}, requester=requester)
    e.compare_and_swap(1, data={"x": 1}, requester="vip")
    e.report_success("vip")
    e.compare_and_swap(2, data={"y": 1})
    assert e.state.version == 3


def test_commit_state_installs_any_state():
    e = k.KavexEngine()
    e.compare_and_swap(1, data={"a": 1})
    old = k.State(version=1)
    e.commit_state(old)
    assert e.state is old
    e.compare_and_swap(1, data={"a": 2})  # compared against the lower version now
    assert e.state.version == 2
    with pytest.raises(TypeError, match="argument 'state': expected State, got dict"):
        e.commit_state({})


LAST = 2**64 - 1


def cas_stale(e):
    e.compare_and_swap(LAST, data={"a": 2})
    e.compare_and_swap(LAST, data={"b": 3})  # read the same version: must not be taken as current


def transaction(e, **zones):
    with e.transaction() as tx:
        tx.update(**zones)


@pytest.mark.parametrize("keep_state", [False, True], ids=["sole", "shared"])
@pytest.mark.parametrize(
    "advance",
    [
        lambda e: e.state.update(data={"a": 2}),
        lambda e: e.compare_and_swap(LAST, data={"a": 2}),
        lambda e: e.compare_and_swap(LAST, data={"a": 2}, signal={"s": 1}),
        cas_stale,
        lambda e: transaction(e, heavy={"a": 2}),
        lambda e: transaction(e, data={"a": 2, "b": 3}),
    ],
    ids=["update", "cas", "cas-signal", "cas-twice", "tx", "tx-two-keys"],
)
def test_the_last_version_is_never_advanced(advance, keep_state):
    e = k.KavexEngine()
    e.commit_state(k.State(data={"a": 1}, version=LAST))
    kept = e.state if keep_state else None  # noqa: F841 - decides in place or copied
    logged = len(e.state.meta)
    with pytest.raises(OverflowError, match="state version 18446744073709551615 is the last one"):
        advance(e)
    assert (e.state.version, e.state.data.to_dict(), e.state.heavy.to_dict()) == (LAST, {"a": 1}, {})
    assert len(e.state.meta) == logged


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda e: e.set_strict_mode(1), TypeError),
        (lambda e: e.set_strict_mode(None), TypeError),
        (lambda e: e.report_conflict(None), TypeError),
        (lambda e: e.compare_and_swap(-1), OverflowError),
        (lambda e: e.compare_and_swap(1, requester=5), TypeError),
        (lambda e: e.transaction(write_timeout_ms=-5), OverflowError),
    ],
)
def test_argument_conversion(call, exc):
    with pytest.raises(exc):
        call(k.KavexEngine())


def queue(e, *topics):
    with e.transaction() as tx:
        for t in topics:
            tx.outbox.add(k.OutboxMsg(t, {"topic": t}))


def test_process_outbox_delivers_in_order_copies_of_each_message():
    e = k.KavexEngine()
    assert e.process_outbox() is None
    queue(e, "a", "b")
    seen = []
    e.attach_worker(seen.append)
    assert e.process_outbox() is None
    assert [m.topic for m in seen] == ["a", "b"] and seen[0].payload == {"topic": "a"}
    seen.clear()
    assert e.process_outbox() is None and seen == []


def test_without_a_worker_messages_stay_queued():
    e = k.KavexEngine()
    queue(e, "a")
    assert e.process_outbox() is None
    e.attach_worker(None)
    assert e.process_outbox() is None
    seen = []
    e.attach_worker(seen.append)
    e.process_outbox()
    assert [m.topic for m in seen] == ["a"]


def test_failing_worker_keeps_the_failed_and_later_messages_in_order():
    e = k.KavexEngine()
    queue(e, "a", "b", "c")
    seen = []

    def worker(msg):
        if msg.topic == "b" and "b-failed" not in seen:
            seen.append("b-failed")
            raise ValueError("worker down")
        seen.append(msg.topic)

    e.attach_worker(worker)
    with pytest.raises(ValueError, match="worker down"):
        e.process_outbox()
    assert seen == ["a", "b-failed"]
    queue(e, "d")
    e.process_outbox()
    assert seen == ["a", "b-failed", "b", "c", "d"]


def call_inside(e, where, action):
    """Runs action() on this thread from inside one of e's callbacks: its
    worker, its validator, or a signal value's __str__ during a commit.
    Returns the RuntimeError's message, or None when the call went through."""
    outcome = []

    def run():
        try:
            action()
        except RuntimeError as exc:
            outcome.append(str(exc))
        else:
            outcome.append(None)

    class Schema:
        def model_validate(self, data):
            run()

    class Value:
        def __str__(self):
            run()
            return "v"

    if where == "worker":
        queue(e, "a")
        e.attach_worker(lambda msg: run())
        e.process_outbox()
    elif where == "validator":
        e.set_schema(Schema())
        with e.transaction() as tx:
            tx.update(data={"outer": 1})
    else:
        with e.transaction() as tx:
            tx.update(data={"outer": 1}, signal={"s": Value()})
    assert len(outcome) == 1, "the callback did not run once"
    return outcome[0]


def inner_transaction(e):
    with e.transaction() as tx:
        tx.update(data={"inner": 1})


INNER_CALLS = {
    "process_outbox": lambda e: e.process_outbox(),
    "attach_worker": lambda e: e.attach_worker(None),
    "set_schema": lambda e: e.set_schema(None),
    "commit_state": lambda e: e.commit_state(k.State()),
    "compare_and_swap": lambda e: e.compare_and_swap(e.state.version, data={"inner": 1}),
    "transaction": inner_transaction,
}
BORROWED = "Already borrowed"
WORKER_REENTERED = "the engine's worker slot is in use by this thread (re-entrant call)"
SCHEMA_REENTERED = "the engine's schema slot is in use by this thread (re-entrant call)"
WORKER_AFTER_COMMIT = (
    "the engine's worker slot cannot be taken while this thread holds the engine's commit lock"
    " (locks taken out of order)"
)


# The same-thread rule: the worker slot ranks before the commit lock, which
# ranks before the schema slot. A thread holding one may take a later one;
# taking an earlier one, or one it holds, raises at once. A commit from
# inside any call of the engine is refused by the engine's borrow flag.
@pytest.mark.parametrize(
    "where, call, refusal",
    [
        ("worker", "process_outbox", WORKER_REENTERED),
        ("worker", "attach_worker", WORKER_REENTERED),
        ("worker", "set_schema", None),
        ("worker", "commit_state", BORROWED),
        ("worker", "compare_and_swap", BORROWED),
        ("worker", "transaction", BORROWED),
        ("validator", "process_outbox", WORKER_AFTER_COMMIT),
        ("validator", "attach_worker", WORKER_AFTER_COMMIT),
        ("validator", "set_schema", SCHEMA_REENTERED),
        ("validator", "commit_state", BORROWED),
        ("validator", "compare_and_swap", BORROWED),
        ("validator", "transaction", BORROWED),
        ("signal", "process_outbox", WORKER_AFTER_COMMIT),
        ("signal", "attach_worker", WORKER_AFTER_COMMIT),
        ("signal", "set_schema", None),
        ("signal", "commit_state", BORROWED),
        ("signal", "compare_and_swap", BORROWED),
        ("signal", "transaction", BORROWED),
    ],
)
def test_calls_from_inside_a_callback_on_the_same_thread(where, call, refusal):
    e = k.KavexEngine()
    assert call_inside(e, where, lambda: INNER_CALLS[call](e)) == refusal
    if where != "worker":
        # The refused inner commit changed nothing; the outer one landed.
        assert e.state.version == 2 and e.state.data.to_dict() == {"outer": 1}


@pytest.mark.timeout(30)
@pytest.mark.parametrize("call", ["process_outbox", "attach_worker"])
def test_worker_and_validator_on_two_threads_never_wait_for_each_other(call):
    # Thread A's worker holds the worker slot and replaces the schema while
    # thread B's validator holds the schema slot and needs the worker slot.
    e = k.KavexEngine()
    both_inside = threading.Barrier(2, timeout=10)
    outcome = {}

    def worker(msg):
        both_inside.wait()
        e.set_schema(None)  # waits for B's validator to return
        outcome["worker"] = "schema replaced"

    class Schema:
        def model_validate(self, data):
            both_inside.wait()
            try:
                e.process_outbox() if call == "process_outbox" else e.attach_worker(None)
            except RuntimeError as exc:
                outcome["validator"] = str(exc)

    def commit():
        with e.transaction() as tx:
            tx.update(data={"x": 1})

    queue(e, "a")
    e.attach_worker(worker)
    e.set_schema(Schema())
    threads = [threading.Thread(target=e.process_outbox, daemon=True), threading.Thread(target=commit, daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert not any(t.is_alive() for t in threads), "the two threads wait for each other"
    assert outcome["worker"] == "schema replaced"
    assert "the engine's worker slot cannot be taken while this thread holds" in outcome["validator"]
    assert e.state.data["x"] == 1


@pytest.mark.timeout(30)
def test_other_threads_wait_for_a_running_worker():
    e = k.KavexEngine()
    queue(e, "a")
    started, release = threading.Event(), threading.Event()
    order = []

    def worker(msg):
        started.set()
        release.wait(10)
        order.append("worker done")

    def attach():
        e.attach_worker(print)  # waits for the worker slot, interpreter lock released
        order.append("attached")

    e.attach_worker(worker)
    t = threading.Thread(target=e.process_outbox)
    t.start()
    assert started.wait(10)
    waiting = threading.Thread(target=attach)
    waiting.start()
    assert calling(waiting, "attach")
    release.set()
    t.join(10)
    waiting.join(10)
    assert order == ["worker done", "attached"]


def test_engine_cycles_through_the_worker_are_collected():
    import gc
    import weakref

    class Marker:
        pass

    e, marker = k.KavexEngine(), Marker()
    e.attach_worker(lambda msg, e=e, marker=marker: e)
    ref = weakref.ref(marker)
    del e, marker
    gc.collect()
    assert ref() is None


@pytest.mark.timeout(20)
def test_worker_may_wait_for_another_thread_that_commits():
    # Borrow flags only refuse re-entry on one thread; another thread's
    # commit proceeds while the worker runs.
    e = k.KavexEngine()
    queue(e, "a")

    def worker(msg):
        t = threading.Thread(target=lambda: e.compare_and_swap(e.state.version, data={"from": "thread"}))
        t.start()
        t.join(5)
        assert not t.is_alive()

    e.attach_worker(worker)
    e.process_outbox()
    assert e.state.data["from"] == "thread"


@pytest.mark.parametrize("replace", ["commit_state", "compare_and_swap", "transaction"])
def test_finalizers_of_replaced_states_may_use_the_engine(replace, monkeypatch):
    # The last reference to an old state goes after the engine's locks and
    # borrows are released, so a finaliser it triggers can use the engine.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    e = k.KavexEngine()
    seen = []

    class Finalizer:
        def __del__(self):
            e.process_outbox()
            e.commit_state(e.state)
            seen.append(e.state.version)

    e.commit_state(k.State(data={"f": Finalizer()}))
    if replace == "commit_state":
        e.commit_state(k.State())
    elif replace == "compare_and_swap":
        e.compare_and_swap(1, data={"f": None})
    else:
        with e.transaction() as tx:
            tx.update(data={"f": None})
    assert unraisable == [] and len(seen) == 1


@pytest.mark.timeout(60)
def test_ctrl_c_while_waiting_for_an_engine_lock_arrives_once_the_wait_ends():
    # The main thread waits for the worker slot that a worker on another
    # thread holds; Ctrl-C comes meanwhile. The wait is not cut short: the
    # call completes (the new worker is in place) and KeyboardInterrupt is
    # raised right after it.
    e = k.KavexEngine()
    queue(e, "a")
    started, release = threading.Event(), threading.Event()
    main = threading.main_thread()

    def worker(msg):
        started.set()
        release.wait(30)

    def interrupt():
        assert calling(main, "wait_for_the_slot")
        signal.raise_signal(signal.SIGINT)
        release.set()

    def wait_for_the_slot():
        e.attach_worker(replacement.append)
        for _ in range(10_000):  # the interpreter runs the handler here at the latest
            pass

    replacement = []
    e.attach_worker(worker)
    holder = threading.Thread(target=e.process_outbox)
    holder.start()
    assert started.wait(10)
    # With no forced switches, this thread gives up the interpreter lock only
    # where it blocks: once the sender sees it inside wait_for_the_slot, it
    # waits for the slot.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        sender = threading.Thread(target=interrupt)
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            wait_for_the_slot()
    finally:
        sys.setswitchinterval(interval)
    assert release.is_set()
    sender.join(10)
    holder.join(10)
    queue(e, "b")
    e.process_outbox()
    assert [m.topic for m in replacement] == ["b"]


@pytest.mark.parametrize("where", ["worker", "validator"])
def test_recursion_through_callbacks_ends_in_recursion_error(where):
    # Each callback drives a fresh engine whose callback does the same: at
    # the default limit the chain ends in RecursionError, not in a crash.
    assert sys.getrecursionlimit() == 1000

    def nest():
        e = k.KavexEngine()
        if where == "worker":
            queue(e, "a")
            e.attach_worker(lambda msg: nest())
            e.process_outbox()
        else:

            class Schema:
                @staticmethod
                def model_validate(data):
                    nest()

            e.set_schema(Schema)
            with e.transaction():
                pass

    # A validator's error reaches the caller as the cause of a schema violation.
    with pytest.raises((RecursionError, k.SchemaViolationError)) as info:
        nest()
    error = info.value
    while isinstance(error, k.SchemaViolationError):
        error = error.__cause__
    assert isinstance(error, RecursionError)


def test_a_child_forked_with_no_engine_lock_held_gets_a_working_engine():
    script = textwrap.dedent(
        """
        import os, sys
        import kavex_core as k

        class Schema:
            @staticmethod
            def model_validate(data):
                return data

        seen = []
        e = k.KavexEngine()
        e.set_schema(Schema)
        e.attach_worker(seen.append)
        with e.transaction() as tx:
            tx.update(data={"before": 1})
            tx.outbox.add(k.OutboxMsg("before", 1))
        e.process_outbox()
        pid = os.fork()
        if pid == 0:
            try:
                with e.transaction() as tx:
                    tx.update(data={"child": 1})
                    tx.outbox.add(k.OutboxMsg("child", 1))
                e.process_outbox()
                e.compare_and_swap(e.state.version, data={"cas": 1})
                e.attach_worker(None)
                e.set_schema(None)
                ok = e.state.data.to_dict() == {"before": 1, "child": 1, "cas": 1} and len(seen) == 2
            except BaseException as exc:
                sys.stderr.write(repr(exc))
                ok = False
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
        """
    )
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
