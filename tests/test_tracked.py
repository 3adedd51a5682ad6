"""TrackedList and FrozenList: list faces handed out by a guard with a transaction."""

import gc
import inspect
import threading
import weakref

import pytest

import kavex_core as k

FrozenList = type(k.ContextGuard({"l": []}, ["l"], [], tx=k.Transaction())["l"])
TrackedList = type(k.ContextGuard({"l": []}, [], ["l"], tx=k.Transaction())["l"])


def outcome(fn):
    try:
        return fn()
    except BaseException as e:  # noqa: BLE001 - the outcome is what is tested
        return e


def while_transaction_held(tx, fn):
    """Runs fn while a guard holds tx exclusively (inside its shadow copy),
    so that any call of fn into tx is refused; returns fn's outcome."""
    results = []

    class Hook:
        def __deepcopy__(self, memo):
            results.append(outcome(fn))
            return Hook()

    k.ContextGuard({"h": Hook()}, ["h"], [], tx=tx)["h"]
    return results[0]


@pytest.fixture
def tx():
    return k.Transaction()


def test_classes_signatures_and_docs(tx):
    assert FrozenList.__name__ == "FrozenList" and TrackedList.__name__ == "TrackedList"
    assert FrozenList.__module__ == TrackedList.__module__ == "kavex_core"
    assert not hasattr(k, "FrozenList") and not hasattr(k, "TrackedList")
    assert FrozenList.__doc__ == "Immutable List Wrapper"
    assert TrackedList.__doc__ == "Transaction-Tracked List"
    assert str(inspect.signature(FrozenList)) == "(data)"
    assert str(inspect.signature(TrackedList)) == "(data, tx, path)"


@pytest.mark.parametrize(
    "make, argument",
    [
        (lambda tx: FrozenList(()), "data"),
        (lambda tx: TrackedList((), tx, "p"), "data"),
        (lambda tx: TrackedList([], object(), "p"), "tx"),
        (lambda tx: TrackedList([], tx, b"p"), "path"),
        (lambda tx: TrackedList((), None, None), "data"),  # converted in order
    ],
)
def test_constructor_argument_types(tx, make, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        make(tx)


def test_list_subclasses_are_accepted(tx):
    class L(list):
        pass

    assert len(FrozenList(L([1]))) == 1
    TrackedList(L(), tx, "p").append(1)


def test_frozen_list_reads(tx):
    inner = [1]
    data = [inner, 2]
    f = FrozenList(data)
    assert len(f) == 2 and f[1] == 2
    assert f[0] is inner  # elements come back as they are
    f[0].append(5)
    assert data[0] == [1, 5]
    assert str(f) == repr(f) == "FrozenList([[1, 5], 2])"
    data.append(3)  # a view of the list, not a copy
    assert len(f) == 3


@pytest.mark.parametrize("make", [lambda tx: FrozenList([1, 2]), lambda tx: TrackedList([1, 2], tx, "p")])
@pytest.mark.parametrize(
    "index, error, message",
    [
        (-1, IndexError, "list index out of range"),
        (2, IndexError, "list index out of range"),
        (slice(0, 1), TypeError, "^argument 'index': expected int, got slice"),
        ("0", TypeError, "^argument 'index': expected int, got str"),
        (2**63, OverflowError, "^argument 'index': "),
    ],
)
def test_index_reads_accept_positions_zero_to_len_minus_one(tx, make, index, error, message):
    w = make(tx)
    assert w[0] == 1 and w[True] == 2
    with pytest.raises(error, match=message):
        w[index]


def test_frozen_list_offers_no_change_nor_iteration():
    f = FrozenList([1])
    with pytest.raises(TypeError):
        f[0] = 2
    with pytest.raises(TypeError):
        del f[0]
    with pytest.raises(TypeError):
        iter(f)
    with pytest.raises(TypeError):
        1 in f
    for name in ("append", "data", "sort"):
        assert not hasattr(f, name)


def test_tracked_list_has_only_append_and_items(tx):
    t = TrackedList([1], tx, "p")
    for op in (len, iter, lambda t: 1 in t):
        with pytest.raises(TypeError):
            op(t)
    for name in ("extend", "insert", "pop", "remove", "sort", "data", "path", "tx"):
        assert not hasattr(t, name)
    assert repr(t).startswith("<kavex_core.TrackedList object at ")


def test_tracked_writes(tx):
    data = [1, 2]
    t = TrackedList(data, tx, "items")
    assert t.append(3) is None
    t[0] = 9
    assert data == [9, 2, 3]
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del t[0]
    for index in (5, -1):
        with pytest.raises(IndexError, match="list assignment index out of range"):
            t[index] = 0
    assert data == [9, 2, 3]
    with pytest.raises(TypeError, match="^argument 'index': "):
        t["0"] = 1
    with pytest.raises(TypeError, match="missing required argument 'value'"):
        t.append()


@pytest.mark.parametrize(
    "change",
    [
        lambda t: t.append(3),
        lambda t: t.__setitem__(0, 9),
        lambda t: t.__setitem__(5, 9),  # reported before the position is tested
        lambda t: t.__setitem__(-1, 9),
    ],
)
def test_every_change_is_reported_before_it_is_made(tx, change):
    # While the transaction is held exclusively, the report is refused: the
    # change raises that refusal, and the list is untouched.
    data = [1, 2]
    t = TrackedList(data, tx, "p")
    error = while_transaction_held(tx, lambda: change(t))
    assert isinstance(error, RuntimeError) and str(error) == "Already mutably borrowed"
    assert data == [1, 2]


def test_deletion_and_reads_make_no_report(tx):
    t = TrackedList([1, 2], tx, "p")
    assert while_transaction_held(tx, lambda: t[1]) == 2
    assert isinstance(while_transaction_held(tx, lambda: t.__delitem__(0)), NotImplementedError)


def test_reports_share_the_transaction_with_its_other_calls():
    # A report takes shared use: it goes through while a commit (which uses
    # the transaction shared) runs the validator.
    engine = k.KavexEngine()
    tx = engine.transaction()
    data = []
    t = TrackedList(data, tx, "p")

    class Schema:
        @staticmethod
        def model_validate(_):
            t.append(1)

    engine.set_schema(Schema)
    with tx:
        pass
    assert data == [1]


def test_keeps_working_after_the_transaction():
    with k.KavexEngine().transaction() as tx:
        t = TrackedList([], tx, "p")
    t.append(1)
    assert t[0] == 1


def test_threads_appending_lose_nothing(tx):
    data = []
    t = TrackedList(data, tx, "p")

    def work():
        for i in range(2000):
            t.append(i)
            t[0] = i

    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(data) == 8000


class Marker:
    pass


@pytest.mark.parametrize(
    "close_cycle",
    [
        lambda tx, m: (lambda d: (d.append(FrozenList(d)), d.append(m)))([]),
        lambda tx, m: (lambda d: (d.append(TrackedList(d, tx, "p")), d.append(m)))([]),
        # through the transaction: list -> wrapper -> tx -> pending data -> list
        lambda tx, m: tx.pending_data.update(t=TrackedList([m], tx, "p")),
    ],
)
def test_cycles_through_the_wrappers_are_collected(close_cycle):
    tx = k.Transaction()
    m = Marker()
    ref = weakref.ref(m)
    close_cycle(tx, m)
    del tx, m
    gc.collect()
    assert ref() is None

