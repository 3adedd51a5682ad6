"""SupervisorCore: identity, versions, removal, finalisers, cycles, threads."""

import gc
import sys
import threading
import weakref

import pytest

import kavex_core as k


@pytest.fixture
def store():
    return k.SupervisorCore()


def test_new_store_is_empty(store):
    assert store.keys() == []
    assert store.read("a") is None and store.get_version("a") is None
    assert store.contains("a") is False and store.remove("a") is False


def test_read_returns_the_stored_object(store):
    value = {"n": 1}
    store.write("a", value)
    assert store.read("a") is value
    value["n"] = 2
    assert store.read("a")["n"] == 2
    store.write("b", None)
    assert store.contains("b") and store.read("b") is None
    assert sorted(store.keys()) == ["a", "b"]


def test_versions_count_writes_and_restart_after_removal(store):
    value = object()
    store.write("a", value)
    assert store.get_version("a") == 0
    store.write("a", value)  # the same object again still counts
    store.write("a", 3)
    assert store.get_version("a") == 2 and store.read("a") == 3
    assert store.remove("a") is True and store.remove("a") is False
    assert store.read("a") is None and not store.contains("a")
    store.write("a", value)
    assert store.get_version("a") == 0


def test_references_are_released(store):
    value = object()
    before = sys.getrefcount(value)
    store.write("a", value)
    store.read("a")
    store.write("b", value)
    assert sys.getrefcount(value) == before + 2
    store.write("a", 1)
    store.remove("b")
    assert sys.getrefcount(value) == before


@pytest.mark.parametrize("call", [
    lambda s: s.read(1), lambda s: s.write(1, "v"), lambda s: s.get_version(b"a"),
    lambda s: s.contains(None), lambda s: s.remove(1.5),
])
def test_key_must_be_a_str(store, call):
    with pytest.raises(TypeError, match="^argument 'key': "):
        call(store)
    assert store.keys() == []


def test_key_without_utf8_form_changes_nothing(store):
    with pytest.raises(UnicodeEncodeError):
        store.write("\udc80", 1)
    assert store.keys() == []


@pytest.mark.parametrize("operation", [len, iter, lambda s: s["a"], lambda s: "a" in s])
def test_no_container_protocol(store, operation):
    with pytest.raises(TypeError):
        operation(store)


class UsesStoreWhenFinalised:
    def __init__(self, store, seen):
        self.store, self.seen = store, seen

    def __del__(self):
        self.store.write("from-finaliser", 1)
        self.seen.append(sorted(self.store.keys()))


@pytest.mark.parametrize("release, keys_seen", [
    (lambda s: s.write("a", 0), ["a", "from-finaliser"]),
    (lambda s: s.remove("a"), ["from-finaliser"]),
], ids=["replaced", "removed"])
def test_released_value_may_use_the_store_from_its_finaliser(store, release, keys_seen):
    seen = []
    store.write("a", UsesStoreWhenFinalised(store, seen))
    release(store)
    assert seen == [keys_seen]


def test_cycle_through_the_store_is_collected():
    seen = []
    store = k.SupervisorCore()
    value = UsesStoreWhenFinalised(store, seen)
    store.write("a", value)
    store.write("self", store)
    ref = weakref.ref(value)
    del store, value
    gc.collect()
    assert ref() is None
    assert len(seen) == 1


def test_threads_writing_reading_and_auditing():
    """8 threads write and read overlapping keys and log every write to one
    audit system: no write, version or log entry is lost."""
    store = k.SupervisorCore()
    audit = k.AuditSystem(k.AuditRecipe(k.AuditLevel.Count), capacity=256)
    keys = [f"key{i}" for i in range(16)]
    rounds = 2_000
    start = threading.Barrier(8)
    errors = []

    def worker(t):
        try:
            start.wait()
            for i in range(rounds):
                key = keys[(i * 7 + t) % len(keys)]
                store.write(key, (t, i))
                value = store.read(key)
                assert isinstance(value, tuple) and store.contains(key)
                audit.log_fail(key)
                if i % 97 == 0:
                    store.keys()
                    audit.get_logs()
        except BaseException as err:  # reported below, on the main thread
            errors.append(err)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(old_interval)
    assert errors == []
    total = 8 * rounds
    assert sum(store.get_version(key) + 1 for key in keys) == total
    assert sum(audit.get_count(key) for key in keys) == total
    assert audit.get_count_all() == total and audit.ring_buffer_len == 256
