"""Transaction and OutboxCollector."""

import gc
import inspect
import threading
import time
import weakref

import pydantic
import pytest

import kavex_core as k


def test_commit_moves_the_engine_one_version():
    e = k.KavexEngine()
    with e.transaction() as tx:
        assert isinstance(tx, k.Transaction)
        tx.update(data={"a": 1}, heavy={"h": 2}, signal={"go": 1})
    s = e.state
    assert (s.version, s.data.to_dict(), s.heavy.to_dict(), s.signals.to_dict()) == (2, {"a": 1}, {"h": 2}, {"go": "1"})
    with e.transaction():
        pass
    assert e.state.version == 3
    assert [m.message for m in e.state.meta] == ["State updated to version 2", "State updated to version 3"]


def test_exception_in_the_body_commits_nothing():
    e = k.KavexEngine()
    with pytest.raises(ZeroDivisionError):
        with e.transaction() as tx:
            tx.update(data={"a": 1})
            tx.outbox.add(k.OutboxMsg("t", 1))
            1 / 0
    assert e.state.version == 1 and tx.pending_data == {"a": 1}
    tx.__exit__(None, None, None)  # the kept changes still apply later
    assert e.state.data.to_dict() == {"a": 1}


def test_update_merges_through_dict_update_and_keeps_containers_live():
    tx = k.Transaction()
    tx.update(data=[("a", 1)])
    tx.update(data={"b": 2}, signal="anything")
    tx.pending_data["c"] = 3
    assert tx.pending_data == {"a": 1, "b": 2, "c": 3} and tx.pending_signal == ["anything"]
    with pytest.raises(TypeError):
        tx.update(data=[1])


class Key(str):
    pass


# Each case: the update() calls of one transaction. The pending zone must end
# up as the dict that the same dict.update calls build, in the same order, and
# the commit must write exactly that.
UPDATE_SEQUENCES = {
    "one key": [{"a": 1}],
    "rewrites keep the first position": [{"a": 1, "b": 2}, {"a": 3}, {"b": 4, "c": 5}],
    "more keys than fit without a dict": [{"a": 1, "b": 2}, {"c": 3, "a": 4, "d": 5, "e": 6}, {"b": 7}],
    "a str subclass key": [{"a": 1}, {Key("b"): 2}, {"a": 3}],
    "pairs, then a dict": [[("a", 1)], {"b": 2, "a": 3}],
    "nested dict values": [{"d": {"x": 1}}, {"d": {"y": 2}}],
}


@pytest.mark.parametrize("calls", UPDATE_SEQUENCES.values(), ids=UPDATE_SEQUENCES.keys())
@pytest.mark.parametrize("look_first", [False, True], ids=["committed", "pending_data read first"])
def test_pending_writes_follow_dict_update(calls, look_first):
    expected = {}
    for c in calls:
        expected.update(c)
    e = k.KavexEngine()
    with e.transaction() as tx:
        for c in calls:
            arg = dict(c) if isinstance(c, dict) else list(c)
            tx.update(heavy=arg)
            arg.clear()  # the transaction kept its own copy
        if look_first:
            assert list(tx.pending_heavy.items()) == list(expected.items())
    assert e.state.heavy.to_dict() == expected
    assert all(type(key) is str for key in e.state.heavy.to_dict())
    assert list(tx.pending_heavy.items()) == list(expected.items())


def test_pending_values_are_reported_to_the_cycle_collector():
    class Box:
        pass

    tx = k.Transaction()
    box = Box()
    tx.update(data={"box": box}, heavy={"tx": tx})  # a cycle through the transaction itself
    assert box in gc.get_referents(tx) and tx in gc.get_referents(tx)
    box.tx = tx
    gone = weakref.ref(box)
    del tx, box
    gc.collect()
    assert gone() is None


def test_non_str_pending_key_fails_at_commit_and_commits_nothing():
    e = k.KavexEngine()
    with pytest.raises(TypeError, match="^argument 'data': expected str, got int$"):
        with e.transaction() as tx:
            tx.update(data={"a": 1})
            tx.update(data={2: "b"})
    assert e.state.version == 1 and tx.pending_data == {"a": 1, 2: "b"}


# Transactions committed on a state nobody else holds may turn that state
# into its successor in place. Every observable must match the copying path.
COMMIT_SCENARIOS = {
    "data, rewrite, heavy": [{"data": {"a": 1}}, {"data": {"a": 2}}, {"heavy": {"h": 1}}, {"heavy": {"a": 0}}],
    "signals do not carry over": [{"signal": {"s": 1}, "data": {"x": 1}}, {"data": {"y": 2}}],
    "dict values, then plain ones": [{"data": {"d": {"i": 1}}}, {"data": {"d": 3}}, {"data": {"e": {}}}],
    "several keys, then one": [{"data": {"a": 1, "b": 2}}, {"heavy": {"a": 3}}, {}],
}


def state_snapshot(s):
    return s.version, s.data.to_dict(), s.heavy.to_dict(), s.signals.to_dict()


def commit_by_transaction(engine, step):
    with engine.transaction() as tx:
        tx.update(**step)


def commit_by_swap(engine, step):
    engine.compare_and_swap(engine.state.version, **step)


COMMIT_KINDS = pytest.mark.parametrize("commit", [commit_by_transaction, commit_by_swap],
                                       ids=["transaction", "compare_and_swap"])


@COMMIT_KINDS
@pytest.mark.parametrize("steps", COMMIT_SCENARIOS.values(), ids=COMMIT_SCENARIOS.keys())
def test_commits_match_state_update_whether_or_not_old_states_are_kept(steps, commit):
    expected = [k.State()]
    for step in steps:
        expected.append(expected[-1].update(**step))
    for keep in (False, True):
        e = k.KavexEngine()
        kept = []
        for step in steps:
            if keep:
                kept.append(e.state)
            commit(e, step)
        assert state_snapshot(e.state) == state_snapshot(expected[-1])
        assert [m.message for m in e.state.meta] == [m.message for m in expected[-1].meta]
        assert [state_snapshot(s) for s in kept] == ([state_snapshot(s) for s in expected[:-1]] if keep else [])


@COMMIT_KINDS
def test_single_write_commits_record_key_versions(commit):
    e = k.KavexEngine()
    commit(e, {"data": {"a": 1}})
    with pytest.raises(k.ContextError, match="Keys Changed"):
        e.compare_and_swap(1, data={"a": 2})
    e.compare_and_swap(1, data={"b": 2})
    assert e.state.data.to_dict() == {"a": 1, "b": 2}


@COMMIT_KINDS
def test_replaced_value_is_released_after_the_commit(commit):
    e = k.KavexEngine()
    seen = []

    class CommitsWhenReleased:
        def __del__(self):
            seen.append(e.state.version)
            with e.transaction() as tx:
                tx.update(data={"from_del": True})

    commit(e, {"data": {"a": CommitsWhenReleased()}})
    commit(e, {"data": {"a": 1}})
    assert seen == [3]
    assert e.state.version == 4 and e.state.data.to_dict() == {"a": 1, "from_del": True}


def test_unencodable_key_fails_and_keeps_the_state():
    e = k.KavexEngine()
    with pytest.raises(UnicodeEncodeError):
        with e.transaction() as tx:
            tx.update(data={"\ud800": 1})
    assert e.state.version == 1 and e.state.data.to_dict() == {}


def test_exit_twice_commits_twice():
    e = k.KavexEngine()
    tx = e.transaction()
    tx.__enter__()
    tx.update(data={"a": 1})
    tx.__exit__()
    tx.__exit__()
    assert e.state.version == 3 and e.state.data.to_dict() == {"a": 1}


def test_bad_pending_signal_fails_at_exit_and_commits_nothing():
    e = k.KavexEngine()
    with pytest.raises(TypeError):
        with e.transaction() as tx:
            tx.update(signal="plain text")
    assert e.state.version == 1
    assert [m.message for m in e.state.meta] == ["State updated to version 2"]


def test_write_timeout():
    e = k.KavexEngine()
    with e.transaction(write_timeout_ms=1000):
        pass
    assert e.state.version == 2
    with pytest.raises(k.WriteTimeoutError) as info:
        with k.Transaction(e, write_timeout_ms=0) as tx:
            tx.update(data={"a": 1})
            tx.outbox.add(k.OutboxMsg("t", 1))
            time.sleep(0.01)
    msg = str(info.value)
    assert msg.startswith("Transaction timed out after ") and msg.endswith("ms (limit 0ms)")
    assert int(msg[len("Transaction timed out after "):].split("ms")[0]) >= 10
    assert e.state.version == 2
    assert isinstance(info.value, TimeoutError)
    # Never entered: no start time, never times out.
    k.Transaction(e, write_timeout_ms=0).__exit__()
    assert e.state.version == 3


class Validator:
    def __init__(self, exc=None):
        self.seen, self.exc = [], exc

    def model_validate(self, data):
        self.seen.append(data)
        if self.exc:
            raise self.exc


def test_schema_sees_the_new_data_zone_and_refusals_commit_nothing():
    e = k.KavexEngine()
    ok = Validator()
    e.set_schema(ok)
    with e.transaction() as tx:
        tx.update(data={"a": 1}, heavy={"h": 1})
    assert ok.seen == [{"a": 1}] and e.state.version == 2

    e.set_schema(Validator(ValueError("bad")))
    with pytest.raises(k.SchemaViolationError) as info:
        with e.transaction() as tx:
            tx.update(data={"a": 2})
            tx.outbox.add(k.OutboxMsg("kept", 1))
    assert str(info.value) == "Schema Violation: ValueError: bad"
    assert isinstance(info.value.__cause__, ValueError)
    assert e.state.version == 2 and e.state.data["a"] == 1

    e.set_schema(None)  # removed: commits are no longer validated
    with e.transaction() as tx:
        tx.update(data={"a": 3})
    assert e.state.data["a"] == 3


def test_schema_exception_whose_str_fails():
    class Odd(Exception):
        def __str__(self):
            raise RuntimeError

    e = k.KavexEngine()
    e.set_schema(Validator(Odd()))
    with pytest.raises(k.SchemaViolationError, match=r"^Schema Violation: .*Odd: <exception str\(\) failed>$"):
        with e.transaction():
            pass


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_validator_base_exceptions_propagate_as_themselves(error):
    e = k.KavexEngine()
    e.set_schema(Validator(error()))
    with pytest.raises(error):
        with e.transaction() as tx:
            tx.update(data={"a": 1})
            tx.outbox.add(k.OutboxMsg("t", 1))
    assert e.state.version == 1 and e.state.data.get("a") is None


def test_schema_violation_quotes_text_without_utf8_form():
    e = k.KavexEngine()
    e.set_schema(Validator(ValueError("input_value=bad\udcff")))
    with pytest.raises(k.SchemaViolationError) as info:
        with e.transaction() as tx:
            tx.update(data={"a": 1})
    assert str(info.value) == "Schema Violation: ValueError: input_value=bad\\udcff"
    assert isinstance(info.value.__cause__, ValueError)
    assert e.state.version == 1


class User(pydantic.BaseModel):
    name: str
    age: int


def test_pydantic_model_as_schema():
    e = k.KavexEngine()
    e.set_schema(User)
    with e.transaction() as tx:
        tx.update(data={"name": "ada", "age": 36})
    assert e.state.version == 2
    with pytest.raises(k.SchemaViolationError) as info:
        with e.transaction() as tx:
            tx.update(data={"age": "old"})
    assert str(info.value).startswith("Schema Violation: ValidationError: ")
    assert e.state.version == 2 and e.state.data["age"] == 36


def test_outbox_moves_to_the_engine_on_commit_only():
    e = k.KavexEngine()
    e.set_schema(Validator(ValueError("no")))
    tx = e.transaction()
    msg = k.OutboxMsg("t", [1])
    tx.outbox.add(msg)
    with pytest.raises(k.SchemaViolationError):
        tx.__exit__()
    e.set_schema(None)
    tx.__exit__()
    seen = []
    e.attach_worker(seen.append)
    e.process_outbox()
    assert [m.topic for m in seen] == ["t"] and seen[0] is not msg and seen[0].payload is msg.payload
    with pytest.raises(TypeError, match="argument 'msg': expected OutboxMsg, got dict"):
        tx.outbox.add({})
    with pytest.raises(TypeError, match="No constructor defined for OutboxCollector"):
        k.OutboxCollector()


def test_shadow_copies_and_internal_log():
    tx = k.Transaction()
    value = [[1], 2]
    a, b = tx.get_shadow(value), tx.get_shadow(value, _path="x")
    assert a == value and a is not value and a[0] is not value[0] and a is not b
    assert tx.log_internal("a.b", "SET") is None
    assert tx.log_internal("a", "SET_ITEM", 1, 2, None, "k") is None
    with pytest.raises(TypeError, match="argument '_op'"):
        tx.log_internal("a", 1)
    # Names whose text is not read accept any str, even one without a UTF-8 form.
    assert tx.log_internal("a\udc80", "SET\udc80", _key="k\udc80") is None
    assert tx.get_shadow([1], _path="x\udc80") == [1]
    assert not hasattr(tx, "log_delta")


def test_surface():
    assert str(inspect.signature(k.Transaction)) == "(engine=None, write_timeout_ms=5000)"
    tx = k.Transaction(write_timeout_ms=7)
    assert tx.write_timeout_ms == 7 and tx.outbox is not tx.outbox
    with pytest.raises(TypeError, match="argument 'engine'"):
        k.Transaction(engine=1)
    assert k.Transaction().__exit__(ValueError, None, None) is None


@pytest.mark.timeout(60)
def test_threads_committing_their_own_keys():
    e = k.KavexEngine()
    e.set_schema(Validator())

    def run(t):
        for i in range(1000):
            with e.transaction() as tx:
                tx.update(data={f"t{t}-{i}": i})

    threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert e.state.version == 4001
    assert len(e.state.data.to_dict()) == 4000


@pytest.mark.timeout(60)
def test_threads_racing_compare_and_swap_on_one_key():
    e = k.KavexEngine()
    e.compare_and_swap(1, data={"counter": 0})
    # p0 starts as the priority holder (an engine allows five retries; the
    # sixth conflict takes the slot), and starts last: the others are refused
    # until its first write lands, whatever the schedule.
    decisions = [e.report_conflict("p0") for _ in range(6)]
    assert decisions[-1].wait_ms == 1
    landed = []
    refused = set()
    all_refused = threading.Event()

    def run(name):
        for _ in range(200):
            while True:
                s = e.state
                time.sleep(0)  # invite a switch between the read and the write
                try:
                    e.compare_and_swap(s.version, data={"counter": s.data["counter"] + 1}, requester=name)
                except k.ContextError as exc:
                    if "System Busy" in str(exc):
                        refused.add(name)
                        if len(refused) == 3:
                            all_refused.set()
                    d = e.report_conflict(name)
                    time.sleep(min(d.wait_ms, 2) / 1000)
                    continue
                e.report_success(name)
                landed.append(name)
                break

    threads = [threading.Thread(target=run, args=(f"p{i}",)) for i in range(1, 4)]
    for th in threads:
        th.start()
    assert all_refused.wait(30)
    threads.append(threading.Thread(target=run, args=("p0",)))
    threads[-1].start()
    for th in threads:
        th.join()
    assert len(landed) == 800
    assert e.state.data["counter"] == 800  # every write landed exactly once
    assert refused >= {"p1", "p2", "p3"}
