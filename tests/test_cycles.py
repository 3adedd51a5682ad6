"""The cycle collector reclaims cycles through states, engines and outbox
message lists, and never frees what a live version still holds."""

import gc
import sys
import weakref

import pytest

import kavex_core as k


class Marker:
    """An object the cycle alone keeps alive; its weak reference tells."""


def through_data_dict(zone):
    def build():
        d = {"marker": Marker()}
        s = k.State(**{zone: {"d": d}})
        d["s"] = s  # the dict was empty of containers when stored: tracked only now
        return d["marker"]

    return build


def engine_in_its_own_state(commit):
    def build():
        e, marker = k.KavexEngine(), Marker()
        commit(e, {"engine": (e, marker)})
        return marker

    return build


def transaction(e, data):
    with e.transaction() as tx:  # one write into a state only the engine holds: advanced in place
        tx.update(data=data)


def commit_state(e, data):
    e.commit_state(e.state.update(data=data))


def payload_refers_to(holder):
    def build():
        marker = Marker()
        e = k.KavexEngine()
        if holder == "context":
            ctx = k.ProcessContext(e.state, {})
            ctx.outbox.add(k.OutboxMsg("t", (ctx, marker)))
        elif holder == "outbox":
            out = k.ProcessContext(e.state, {}).outbox
            out.add(k.OutboxMsg("t", (out, marker)))
        elif holder == "collector":
            tx = e.transaction()
            collector = tx.outbox
            collector.add(k.OutboxMsg("t", (collector, marker)))
        else:
            with e.transaction() as tx:  # committed: the engine's list holds it
                tx.outbox.add(k.OutboxMsg("t", ((e if holder == "engine" else tx), marker)))
        return marker

    return build


class Service:
    """An application object that owns an engine and keeps one of its own
    bound methods in the engine's state."""

    def __init__(self):
        self.engine = k.KavexEngine()
        self.marker = Marker()
        with self.engine.transaction() as tx:
            tx.update(data={"on_change": self.on_change})

    def on_change(self):
        pass


CYCLES = {
    "dict-in-data": through_data_dict("data"),
    "dict-in-heavy": through_data_dict("heavy"),
    "engine-in-state-by-transaction": engine_in_its_own_state(transaction),
    "engine-in-state-by-commit": engine_in_its_own_state(commit_state),
    "payload-engine": payload_refers_to("engine"),
    "payload-transaction": payload_refers_to("transaction"),
    "payload-context": payload_refers_to("context"),
    "payload-outbox": payload_refers_to("outbox"),
    "payload-collector": payload_refers_to("collector"),
    "service-with-bound-method": lambda: Service().marker,
}


@pytest.mark.parametrize("build", CYCLES.values(), ids=CYCLES.keys())
def test_cycle_is_reclaimed(build):
    gone = weakref.ref(build())
    gc.collect()
    assert gone() is None


def test_young_collections_leave_state_zones_to_full_ones():
    # Walking a fresh state's zones in every young collection would make
    # each one cost O(state size): a full collection reclaims the cycle.
    gone = weakref.ref(CYCLES["dict-in-data"]())
    gc.collect(0)
    if sys.version_info < (3, 14):
        gc.collect(1)
    assert gone() is not None
    gc.collect()
    assert gone() is None


def clear_between_collections():
    gc.callbacks.clear()


def clear_inside_a_young_collection():
    # The collection's end is then announced to nobody.
    def clear(phase, info):
        if phase == "start" and info["generation"] == 0:
            gc.callbacks.clear()

    gc.callbacks.append(clear)
    gc.collect(0)


@pytest.fixture
def gc_callbacks_restored():
    saved = list(gc.callbacks)
    yield
    gc.callbacks[:] = saved


@pytest.mark.parametrize("clear", [clear_between_collections, clear_inside_a_young_collection])
def test_clearing_gc_callbacks_keeps_cycles_collectable_and_young_collections_cheap(clear, gc_callbacks_restored):
    clear()
    gone = weakref.ref(CYCLES["dict-in-data"]())
    gc.collect()
    assert gone() is None
    # Young collections are again told nothing of a new state's zones.
    gone = weakref.ref(CYCLES["dict-in-data"]())
    gc.collect(0)
    assert gone() is not None
    gc.collect()
    assert gone() is None


def test_a_value_shared_by_live_versions_survives_collections():
    # v is held by this frame, by itself and by one map node that both
    # versions share: were that node's reference reported by each version,
    # the collector would take all of v's references for internal ones and
    # clear it.
    v = Marker()
    v.self = v
    base = {f"k{i}": i for i in range(2000)}
    first = k.State(data={**base, "v": v})
    held = sys.getrefcount(v)
    for key in base:  # a write whose path leaves v's node shared, not copied
        second = first.update(data={key: -1})
        if sys.getrefcount(v) == held:
            break
    for _ in range(3):
        gc.collect()
    assert v.self is v
    assert first.data["v"] is v and second.data["v"] is v


def test_states_without_collectable_values_are_not_tracked():
    atomic = k.State(data={"a": 1, "b": "text"}, heavy={"c": 2.0})
    assert not gc.is_tracked(atomic) and not gc.is_tracked(atomic.update(data={"d": b"x"}))
    assert gc.is_tracked(atomic.update(heavy={"e": []}))
    e = k.KavexEngine()
    assert not gc.is_tracked(e.state)
    e.compare_and_swap(1, data={"x": []})  # advanced in place
    assert gc.is_tracked(e.state)
    e.compare_and_swap(2, data={"x": 0})
    assert not gc.is_tracked(e.state)


def test_states_refuse_weak_references():
    # A commit may turn the engine's state object into its successor when
    # nothing else references it; a weak reference would see it change.
    with pytest.raises(TypeError):
        weakref.ref(k.State())
