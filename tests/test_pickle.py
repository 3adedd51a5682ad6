"""States that travel: pickling and copying of State, FrozenDict and OutboxMsg,
and the refusal of every class that holds live resources."""

import copy
import multiprocessing
import pickle

import pytest

import kavex_core as k

PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)


def through_pickle(protocol):
    return lambda obj: pickle.loads(pickle.dumps(obj, protocol))


# Every way a state leaves its lineage: it comes back equal, in a lineage of its own.
TRAVELS = [pytest.param(through_pickle(p), id=f"pickle{p}") for p in PROTOCOLS]
TRAVELS.append(pytest.param(copy.deepcopy, id="deepcopy"))


@pytest.fixture
def state():
    """Version 5 with keys written at 3, 4 and 5, a nested name, both zones,
    signals of its own and a meta capacity of 7."""
    s = k.State(data={"a": 1, "kept": "x"}, heavy={"blob": b"\x00" * 4}, version=3, meta_capacity=7)
    s = s.update(data={"domain": {"user": "ann"}, "n": [1, 2]}, heavy={"h": 2.5})
    return s.update(data={"a": 5}, signal=[{"go": 1}, {"stop": "now"}])


# Compare-and-swap probes that tell the key versions apart: each is refused
# from a version below the one its keys were last written at.
PROBES = [{"a": 0}, {"kept": 0}, {"blob": 0}, {"domain": {"user": 0}}, {"domain": {"other": 0}}, {"n": 0}, {"h": 0}]


def refused_from(state, expected, data):
    engine = k.KavexEngine()
    engine.commit_state(state)
    try:
        engine.compare_and_swap(expected, data=data)
    except k.ContextError:
        return True
    return False


def key_versions(state):
    """For each probe, the lowest version compare-and-swap accepts it from."""
    return [min(v for v in range(state.version + 1) if not refused_from(state, v, probe)) for probe in PROBES]


def meta_capacity(state):
    for i in range(20):
        state.log_meta("fill", str(i))
    return len(state.get_meta_logs())


def observed(state):
    return {
        "version": state.version,
        "data": state.data.to_dict(),
        "heavy": state.heavy.to_dict(),
        "signals": state.signals.to_dict(),
        "key_versions": key_versions(state),
    }


@pytest.mark.parametrize("travel", TRAVELS)
def test_state_arrives_equal_in_a_lineage_of_its_own(state, travel):
    expected = observed(state)
    assert expected["key_versions"] == [5, 3, 3, 4, 0, 4, 4]
    rx = state.signal.subscribe()
    original_log = state.get_meta_logs()

    arrived = travel(state)

    assert isinstance(arrived, k.State) and arrived is not state
    assert arrived.get_meta_logs() == []
    # Updates of the copy go to its own log and hub, not to the original's.
    assert arrived.update(signal={"from": "copy"}).signal.publish("probe") == 0
    assert [e.message for e in arrived.get_meta_logs()] == ["State updated to version 6"]
    state.signal.publish("original")
    assert rx.recv() == "original"
    assert [(e.key, e.message) for e in state.get_meta_logs()] == [(e.key, e.message) for e in original_log]
    assert observed(arrived) == expected
    assert meta_capacity(arrived) == 7


def test_restricted_view_travels_like_its_state(state):
    view = pickle.loads(pickle.dumps(state.restrict_view()))
    assert observed(view) == observed(state)


@pytest.mark.parametrize("travel", TRAVELS)
def test_shared_and_self_referring_values_stay_so(travel):
    shared, box = [1], []
    s = k.State(data={"x": shared, "box": box}, heavy={"y": shared})
    box.append(s)
    arrived = travel(s)
    assert arrived.data["x"] is arrived.heavy["y"]
    assert arrived.data["x"] is not shared
    assert arrived.data["box"][0] is arrived


def test_deepcopy_copies_values_and_memo_is_honoured():
    inner = {"deep": [1]}
    s = k.State(data={"v": inner})
    memo = {}
    c = copy.deepcopy(s, memo)
    assert c.data["v"] == inner and c.data["v"] is not inner and c.data["v"]["deep"] is not inner["deep"]
    assert copy.deepcopy(s, memo) is c


@pytest.mark.parametrize("make", [lambda: k.State(data={"a": []}), lambda: k.FrozenDict({"a": []})],
                         ids=["State", "FrozenDict"])
def test_shallow_copy_of_an_immutable_container_is_itself(make):
    obj = make()
    assert copy.copy(obj) is obj


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_frozen_dict_and_outbox_msg_round_trip(protocol):
    payload = {"n": [1, 2]}
    frozen, msg = pickle.loads(pickle.dumps((k.FrozenDict(payload), k.OutboxMsg("topic", payload)), protocol))
    assert isinstance(frozen, k.FrozenDict) and frozen.to_dict() == payload
    assert isinstance(msg, k.OutboxMsg) and msg.topic == "topic" and msg.payload == payload
    assert msg.payload is frozen.to_dict()  # one object in, one object out


def test_outbox_msg_copies_share_or_copy_the_payload():
    payload = [1]
    msg = k.OutboxMsg("t", payload)
    assert copy.copy(msg).payload is payload
    deep = copy.deepcopy(msg)
    assert deep.topic == "t" and deep.payload == payload and deep.payload is not payload


def child_round_trip(conn):
    state, frozen, msg = conn.recv()
    fresh_log = state.get_meta_logs() == []
    conn.send((state.update(data={"child": state.version}), frozen.to_dict(), msg.topic, msg.payload, fresh_log))
    conn.close()


def test_values_cross_into_a_child_process_and_back(state):
    ctx = multiprocessing.get_context("spawn")
    parent, child = ctx.Pipe()
    process = ctx.Process(target=child_round_trip, args=(child,))
    process.start()
    try:
        parent.send((state, k.FrozenDict({"f": 1}), k.OutboxMsg("t", (1, "two"))))
        assert parent.poll(60), "the child did not answer"
        back, frozen, topic, payload, fresh_log = parent.recv()
    finally:
        process.join(60)
        if process.is_alive():
            process.kill()
    assert process.exitcode == 0
    assert (frozen, topic, payload, fresh_log) == ({"f": 1}, "t", (1, "two"), True)
    assert back.version == 6 and back.data["child"] == 5
    assert {key: value for key, value in back.data.items() if key != "child"} == state.data.to_dict()
    assert [e.message for e in back.get_meta_logs()] == []  # the child's log stayed in the child


# ---------------------------------------------------------------------------
# Unpickling checks what it is given


def fields(state):
    restore, args, fields = state.__reduce__()
    assert restore == k.State._restore and args == ()
    return fields


DROP = object()


def changed(**changes):
    def change(f):
        for name, value in changes.items():
            if value is DROP:
                del f[name]
            else:
                f[name] = value
        return f
    return change


@pytest.mark.parametrize("tamper, error, message", [
    (lambda f: [f], TypeError, "the fields must be a dict, not list"),
    (changed(data=DROP), ValueError, "missing field 'data'"),
    (changed(extra=1), ValueError, "unexpected fields"),
    (changed(version=-1), ValueError, "'version' must be from 0 to 18446744073709551615"),
    (changed(version=2**64), ValueError, "'version' must be from 0"),
    (changed(version="5"), TypeError, "'version' must be an int, not str"),
    (changed(meta_capacity=-1), ValueError, "'meta_capacity' must be from 0"),
    (changed(data=[]), TypeError, "'data' must be a dict, not list"),
    (changed(data={1: (1, 1)}), TypeError, "a key of 'data' must be a str, not int"),
    (changed(heavy={"h": 2.5}), TypeError, r"'heavy'\['h'\] must be a \(value, version\) tuple"),
    (changed(data={"a": (1, 6)}), ValueError, r"the version of 'data'\['a'\] must be from 0 to 5, the state's version"),
    (changed(heavy={"h": (1, None)}), TypeError, r"the version of 'heavy'\['h'\] must be an int"),
    (changed(nested={"domain": 4}), ValueError, r"'nested'\['domain'\] is not an outer.inner name"),
    (changed(nested={"a.b": 9}), ValueError, r"'nested'\['a.b'\] must be from 0 to 5"),
    (changed(signals={"go": 1}), TypeError, r"'signals'\['go'\] must be a str, not int"),
    (changed(signals={"\udc80": "x"}), UnicodeEncodeError, "surrogates"),
])
def test_damaged_fields_are_refused_and_leave_the_blank_blank(state, tamper, error, message):
    blank = k.State._restore()
    with pytest.raises(error, match=message):
        blank.__setstate__(tamper(fields(state)))
    assert (blank.version, blank.data.to_dict(), blank.signals.to_dict()) == (0, {}, {})
    blank.__setstate__(fields(state))  # still fillable
    assert observed(blank) == observed(state)


def test_only_a_blank_state_can_be_filled(state):
    good = fields(state)
    filled = k.State._restore()
    filled.__setstate__(good)
    blank = k.State._restore()
    made_from_blank = (blank.update(data={"a": 1}), blank.restrict_view())
    for target in (state, filled, k.State(), *made_from_blank):
        before = observed(target)
        with pytest.raises(k.ContextError, match="^State is Immutable"):
            target.__setstate__(good)
        assert observed(target) == before


# ---------------------------------------------------------------------------
# Live resources stay in their process


class WithState:
    """A wrapped object with pickling hooks of its own, which a forwarding
    wrapper must not pass off as its own."""

    def __init__(self):
        self.x = 1

    def __getstate__(self):
        return {"x": self.x}


def live_objects():
    engine = k.KavexEngine()
    tx = engine.transaction()
    state = k.State()
    context = k.ProcessContext(state, {})
    hub = k.SignalHub()
    return {
        "SupervisorCore": k.SupervisorCore(),
        "SupervisorProxy": k.SupervisorProxy(WithState()),
        "KavexEngine": engine,
        "Transaction": tx,
        "OutboxCollector": tx.outbox,
        "WorkflowEngine": k.WorkflowEngine("steps: []\n"),
        "SignalHub": hub,
        "SignalReceiver": hub.subscribe(),
        "ProcessContext": context,
        "Outbox": context.outbox,
        "ContextGuard": k.ContextGuard(WithState(), ["x"], []),
        "TrackedList": k.ContextGuard({"l": []}, [], ["l"], tx=tx)["l"],
        "AuditSystem": k.AuditSystem(),
        "ConflictManager": k.ConflictManager(),
        "MemoryRegistry": k.shm.MemoryRegistry("pickle-test"),
    }


@pytest.mark.parametrize("name", list(live_objects()))
@pytest.mark.parametrize("operation", [
    lambda o: pickle.dumps(o, 2), lambda o: pickle.dumps(o, pickle.HIGHEST_PROTOCOL), copy.copy, copy.deepcopy,
], ids=["pickle2", "pickle-highest", "copy", "deepcopy"])
def test_live_resources_refuse_to_travel(name, operation, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the memory registry reads its file from here
    obj = live_objects()[name]
    with pytest.raises(TypeError, match=r"^cannot pickle '(kavex_core\.)?\w+' object$"):
        operation(obj)


def test_state_holding_a_live_resource_refuses_too():
    with pytest.raises(TypeError, match="cannot pickle 'kavex_core.SignalHub' object"):
        pickle.dumps(k.State(data={"hub": k.SignalHub()}))
