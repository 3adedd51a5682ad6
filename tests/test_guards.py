"""ContextGuard: declared inputs and outputs decide every read and write."""

import collections
import gc
import inspect
import sys
import threading
import types
import weakref

import pytest

import kavex_core as k
from conftest import needs_plain_build, rss_bytes

CG = k.ContextGuard
NS = types.SimpleNamespace


def outcome(fn):
    try:
        return fn()
    except BaseException as e:  # noqa: BLE001 - the outcome is what is tested
        return e


class Probe:
    """An engine whose validator runs a callable inside a commit of its
    transaction: the transaction is then in (shared) use further up the call
    chain, so any call that needs it exclusively, as a guard's report does,
    is refused with "Already borrowed"."""

    def __init__(self):
        self.engine = k.KavexEngine()
        self.tx = self.engine.transaction()
        self.fn = None
        self.result = None

        probe = self

        class Schema:
            @staticmethod
            def model_validate(_):
                probe.result = outcome(probe.fn)

        self.engine.set_schema(Schema)

    def run(self, fn):
        self.fn = fn
        with self.tx:
            pass
        return self.result


def refused_report(result):
    return isinstance(result, RuntimeError) and str(result) == "Already borrowed"


# ---------------------------------------------------------------------------
# Construction


def test_class_surface():
    assert CG.__module__ == "kavex_core" and k.__all__.index("ContextGuard") == k.__all__.index("ContextError") + 1
    assert str(inspect.signature(CG)) == (
        "(target, inputs, outputs, path_prefix=None, tx=None, is_admin=False, strict_mode=False)"
    )
    g = CG(NS(), [], [])
    assert g.log is None and g._target is not None
    with pytest.raises(TypeError):
        len(g)


@pytest.mark.parametrize(
    "inputs, expected",
    [
        ("ab", ["a", "b"]),
        (("x", "y"), ["x", "y"]),
        ({"k": 1}.keys(), ["k"]),
        ((p for p in ["g"]), ["g"]),
        ({"s"}, ["s"]),
    ],
)
def test_inputs_are_any_iterable_of_str(inputs, expected):
    g = CG(NS(**{name: 1 for name in "abxykgs"}), inputs, [])
    for name in expected:
        assert getattr(g, name) == 1
    with pytest.raises(PermissionError):
        g.c


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"inputs": 5}, TypeError, "^Expected iterable for inputs/outputs$"),
        ({"outputs": None}, TypeError, "^Expected iterable for inputs/outputs$"),
        ({"inputs": ["a", 1]}, TypeError, "^argument 'inputs': "),
        ({"outputs": [b"a"]}, TypeError, "^argument 'outputs': "),
        ({"path_prefix": 1}, TypeError, "^argument 'path_prefix': "),
        ({"tx": k.KavexEngine()}, TypeError, "^argument 'tx': "),
        ({"is_admin": 1}, TypeError, "^argument 'is_admin': "),
        ({"strict_mode": None}, TypeError, "^argument 'strict_mode': "),
    ],
)
def test_construction_errors(kwargs, error, message):
    args = {"target": NS(), "inputs": [], "outputs": [], **kwargs}
    with pytest.raises(error, match=message):
        CG(**args)


def test_iterator_errors_pass_and_outputs_wait_for_inputs():
    def failing():
        yield "a"
        raise ValueError("boom")

    consumed = []

    def outputs():
        consumed.append(True)
        yield "o"

    with pytest.raises(ValueError, match="boom"):
        CG(NS(), failing(), outputs())
    with pytest.raises(TypeError):
        CG(NS(), 5, outputs())
    assert consumed == []


@pytest.mark.parametrize(
    "inputs, outputs, zone",
    [
        (["data.x", "sig_go"], [], ("sig_go", "Signal")),
        (["cmd_stop"], [], ("cmd_stop", "Signal")),
        (["meta_log"], [], ("meta_log", "Meta")),
        (["heavy_blob", "signal", "metadata", "data.sig_x"], [], None),
        ([], ["sig_go", "meta_x"], None),  # outputs are not zone-checked
    ],
)
@pytest.mark.parametrize("is_admin", [False, True])
def test_strict_mode_refuses_control_zone_inputs(inputs, outputs, zone, is_admin):
    CG(NS(), inputs, outputs, is_admin=is_admin)  # never without strict mode
    if zone is None:
        CG(NS(), inputs, outputs, strict_mode=True, is_admin=is_admin)
        return
    with pytest.raises(PermissionError) as info:
        CG(NS(), inputs, outputs, strict_mode=True, is_admin=is_admin)
    assert str(info.value) == f"SECURITY VIOLATION: Input '{zone[0]}' belongs to restricted Control Zone {zone[1]}."


# ---------------------------------------------------------------------------
# The permission rule


def guard_at(path, inputs, outputs, **kwargs):
    """A guard whose next attribute step builds `path` ("a.b" -> prefix a, name b)."""
    prefix, _, name = path.rpartition(".")
    return CG(NS(**{name: 1}), inputs, outputs, path_prefix=prefix, **kwargs), name


@pytest.mark.parametrize(
    "path, inputs, outputs, access, allowed",
    [
        ("user", ["user"], [], "read", True),
        ("user.name", ["user"], [], "read", True),
        ("username", ["user"], [], "read", False),
        ("user", ["user.name"], [], "read", True),
        ("user.name", ["user.name"], [], "read", True),
        ("user.email", ["user.name"], [], "read", False),
        ("a", [], ["a"], "read", True),
        ("a", [], ["a.b"], "write", True),
        ("a.c", [], ["a.b"], "write", False),
        ("a.b.c", [], ["a.b"], "write", True),
        ("a", ["a"], [], "write", False),
        ("User", ["user"], [], "read", False),
        ("a.b", [], [], "read", False),
        ("a.b", ["a.b"], ["z"], "write", False),
    ],
)
def test_permission_rule(path, inputs, outputs, access, allowed):
    g, name = guard_at(path, inputs, outputs)
    if access == "read":
        action = lambda: getattr(g, name)  # noqa: E731
    else:
        action = lambda: setattr(g, name, 2)  # noqa: E731
    result = outcome(action)
    if allowed:
        assert not isinstance(result, Exception), result
    else:
        word = "Read" if access == "read" else "Write"
        assert isinstance(result, PermissionError) and str(result) == f"Illegal {word}: '{path}'"
        assert getattr(g._target, name) == 1  # a refused write leaves the target alone


def test_admin_bypasses_the_rule_but_not_strict_private_names():
    g = CG(NS(x=1, _p=2), [], [], is_admin=True, strict_mode=True)
    assert g.x == 1
    g.y = 3
    assert g._target.y == 3
    with pytest.raises(PermissionError, match="^Access to private attribute '_p' denied in Strict Mode$"):
        g._p


@pytest.mark.parametrize(
    "prefix, key, path",
    [
        (None, "name", "name"),
        ("user", "name", "user.name"),
        ("", 2, "[2]"),
        ("user", 2, "user[2]"),
        ("user", -1, "user[-1]"),
        ("", True, "[1]"),
        ("u", 2**64, "u.18446744073709551616"),  # beyond 64 bits: named by its text
        ("u", 1.5, "u.1.5"),
        ("", (1, 2), "(1, 2)"),
        ("a.b[0]", "c", "a.b[0].c"),
    ],
)
def test_item_paths(prefix, key, path):
    g = CG({key: 1}, [], [], path_prefix=prefix)
    with pytest.raises(PermissionError, match=r"^Illegal Read: '(.*)'$") as info:
        g[key]
    assert str(info.value) == f"Illegal Read: '{path}'"
    with pytest.raises(PermissionError) as info:
        g[key] = 2
    assert str(info.value) == f"Illegal Write: '{path}'"
    assert g._target == {key: 1}


def test_repeated_refusals_name_their_own_path():
    # One guard refusing in turn: each refusal names its path and access,
    # including a path refused again after another.
    g = CG(NS(a=1, b=2), [], [])
    attempts = [("a", "Read"), ("b", "Read"), ("a", "Read"), ("a", "Write"), ("a", "Read"), ("a\udc80", "Read")]
    for name, word in attempts:
        with pytest.raises(PermissionError) as info:
            if word == "Read":
                getattr(g, name)
            else:
                setattr(g, name, 0)
        assert str(info.value) == f"Illegal {word}: '{name.encode('utf-8', 'backslashreplace').decode()}'"
        assert info.value.args == (str(info.value),)


def test_messages_escape_text_without_utf8_form():
    g = CG(NS(), ["\udc80ok"], [], strict_mode=True)
    with pytest.raises(PermissionError) as info:
        getattr(g, "x\udc80")
    assert str(info.value) == "Illegal Read: 'x\\udc80'"
    setattr(g._target, "\udc80ok", 5)
    assert getattr(g, "\udc80ok") == 5  # declared and read paths compare alike
    with pytest.raises(PermissionError) as info:
        CG(NS(), ["sig_\udc80"], [], strict_mode=True)
    assert str(info.value) == "SECURITY VIOLATION: Input 'sig_\\udc80' belongs to restricted Control Zone Signal."


# ---------------------------------------------------------------------------
# Reads


def test_private_names():
    target = NS(_secret=1)
    assert CG(target, [], [])._secret == 1  # no check, no wrapping without strict mode
    strict = CG(target, [], [], strict_mode=True)
    assert strict._target is target  # the guard's own attribute
    with pytest.raises(PermissionError, match="^Access to private attribute '_secret' denied in Strict Mode$"):
        strict._secret
    with pytest.raises(AttributeError):
        CG(target, [], [])._missing


def test_attribute_reads_and_lookup_errors():
    g = CG(NS(a=1), ["a", "b"], [])
    assert g.a == 1
    with pytest.raises(AttributeError, match="'b'"):
        g.b
    with pytest.raises(PermissionError, match="^Illegal Read: 'c'$"):
        g.c


def test_item_read_fallbacks():
    g = CG({"present": 1, 0: "zero"}, ["present", "missing", "[0]"], [])
    assert g["present"] == 1 and g[0] == "zero"
    with pytest.raises(AttributeError, match="'missing'"):
        g["missing"]  # the failed key falls back to reading the attribute
    with pytest.raises(PermissionError, match="^Illegal Read: 'nowhere'$"):
        g["nowhere"]
    with pytest.raises(KeyError):
        g[5]  # not a str: the target's own error, no check
    assert CG(NS(field=3), ["field"], [])["field"] == 3  # objects answer keys like attributes


def test_non_str_key_that_fails_once_is_looked_up_again():
    class Flaky(dict):
        calls = 0

        def __getitem__(self, key):
            Flaky.calls += 1
            if Flaky.calls == 1:
                raise KeyError(key)
            return "second"

    assert CG(Flaky(), [], [])[7] == "second"  # unchecked, unwrapped


def test_own_attributes_win_and_instance_dict():
    target = NS(log="target-log", x=1)
    g = CG(target, ["x", "y"], [])
    assert g.log is None and g._target is target
    g.__dict__["y"] = "mine"
    assert g.y == "mine" and g.__dict__ == {"y": "mine"}
    assert g.__class__ is CG


def test_subclasses():
    class Sub(CG):
        kind = "sub"

        def describe(self):
            return f"{self.kind}:{self.x}"

    g = Sub(NS(x=1), ["x"], [])
    assert g.describe() == "sub:1" and isinstance(g, CG)
    with pytest.raises(PermissionError):
        g.other
    g.__dict__["note"] = 1
    assert g.note == 1


def test_contains_and_iter_delegate_unchecked():
    g = CG({"a": 1}, [], [])
    assert "a" in g and "b" not in g
    assert list(iter(g)) == ["a"]
    with pytest.raises(AttributeError, match="__iter__"):
        iter(CG(5, [], []))
    with pytest.raises(TypeError):
        1 in CG(5, [], [])


# ---------------------------------------------------------------------------
# Wrapping of values read with a transaction


class float32(float):  # noqa: N801 - an array library's scalar type name
    pass


class list_like:  # noqa: N801
    pass


list_like.__name__ = "list"


def test_wrapping_without_transaction_hands_out_values():
    inner = [1]
    nested = NS(v=1)
    g = CG(NS(items=inner, nested=nested), ["items", "nested"], [])
    assert g.items is inner and g.nested is nested


@pytest.mark.parametrize(
    "value",
    [1, "s", True, 1.5, None, float32(2.0), len, print, NS, lambda: 1],
    ids=lambda v: type(v).__name__,
)
def test_scalars_and_callables_are_handed_out(value):
    g = CG(NS(v=value), ["v"], [], tx=k.Transaction())
    assert g.v is value and g["v"] is value


def test_lists_become_tracked_or_frozen_copies():
    tx = k.Transaction()
    data = NS(rw=[1, 2], ro=[3])
    g = CG(data, ["ro"], ["rw"], tx=tx)
    rw, ro = g.rw, g["ro"]
    assert type(rw).__name__ == "TrackedList" and type(ro).__name__ == "FrozenList"
    rw.append(3)
    assert data.rw == [1, 2]  # a shadow copy
    assert ro[0] == 3 and str(ro) == "FrozenList([3])"
    assert type(CG(data, [], [], tx=tx, is_admin=True).ro).__name__ == "TrackedList"


def test_list_named_type_whose_shadow_is_no_list():
    with pytest.raises(TypeError):
        CG({"v": list_like()}, ["v"], [], tx=k.Transaction())["v"]


def test_dicts_become_proxies_over_the_dict_itself():
    tx = k.Transaction()
    inner = {"b": 1}
    g = CG(NS(rw=inner, ro=inner), ["ro"], ["rw"], tx=tx)
    rw, ro = g.rw, g["ro"]
    assert isinstance(rw, k.SupervisorProxy) and rw.supervisor_target is inner
    assert (rw.path, rw.read_only, ro.path, ro.read_only) == ("rw", False, "ro", True)
    rw.c = 2
    assert inner == {"b": 1, "c": 2}
    with pytest.raises(PermissionError):
        ro.c = 3


def test_objects_behind_proxies_become_proxies_over_a_copy():
    inner = {"x": 1}
    proxy = k.SupervisorProxy(inner, "elsewhere")
    p = CG(NS(p=proxy), [], ["p"], tx=k.Transaction()).p
    assert isinstance(p, k.SupervisorProxy) and p is not proxy
    assert p.supervisor_target == inner and p.supervisor_target is not inner
    assert (p.path, p.read_only) == ("p", False)


@pytest.mark.parametrize("value", [NS(x=1), collections.OrderedDict(x=1), k.FrozenDict({"x": 1})], ids=repr)
def test_other_objects_become_nested_guards_over_a_copy(value):
    tx = k.Transaction()
    g = CG(NS(v=value), ["v.x"], [], tx=tx, strict_mode=True)
    nested = g.v
    assert type(nested) is CG and nested._target is not value
    assert nested["x"] == 1
    with pytest.raises(PermissionError, match="^Illegal Read: 'v.y'$"):
        nested.y
    with pytest.raises(PermissionError, match="^Access to private attribute '_x' denied in Strict Mode$"):
        nested._x  # the flags carry over
    assert nested.log is None


def test_nested_guards_need_no_zone_check():
    g = CG(NS(sig_box=NS(v=1)), [], [], tx=k.Transaction(), is_admin=True, strict_mode=True)
    assert g.sig_box.v == 1


# ---------------------------------------------------------------------------
# Writes


def test_log_slot():
    target = {"log": 0}
    g = CG(target, [], [])
    g.log = "x"
    assert g.log == "x"
    g["log"] = "y"
    assert g.log == "y" and target == {"log": 0}
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del g.log


def test_writes_reach_dicts_and_objects():
    class Recording(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, ("via", value))

    d, obj, rec = {}, NS(), Recording()
    for target in (d, obj, rec):
        g = CG(target, [], ["a", "[0]", "n"], tx=k.Transaction())
        g.a = 1
        g["n"] = 2
    assert d == {"a": 1, "n": 2} and (obj.a, obj.n) == (1, 2) and rec == {"a": ("via", 1), "n": ("via", 2)}
    lst = [0]
    CG(lst, [], ["[0]"], tx=k.Transaction())[0] = 9
    assert lst == [9]


def test_written_values_are_unwrapped():
    inner, data = {"k": 1}, [1]
    wrapper = NS(_data=data)
    target = {}
    g = CG(target, [], ["p", "w", "plain"])
    g.p = k.SupervisorProxy(inner)
    g["w"] = wrapper
    g.plain = NS(z=1)
    assert target["p"] is inner and target["w"] is data and target["plain"].z == 1


def test_deletions_are_refused():
    g = CG(NS(x=1), [], ["x"], is_admin=True)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del g.x
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del g[0]
    assert g._target.x == 1


@pytest.mark.parametrize(
    "write, written",
    [
        (lambda g: setattr(g, "x", 1), None),
        (lambda g: setattr(g, "sig_go", True), None),
        (lambda g: g.__setitem__("x", 1), None),
        (lambda g: g.__setitem__(0, 1), None),
        (lambda g: g.__setitem__(1.5, 1), None),
        (lambda g: setattr(g, "heavy_blob", 1), "heavy_blob"),
        (lambda g: g.__setitem__("heavy_blob", 1), "heavy_blob"),
        (lambda g: setattr(g, "log", 1), "log"),
    ],
)
def test_writes_are_reported_before_they_are_made(write, written):
    # While the transaction is in use further up, a report is refused: the
    # writes that report fail that way and leave the target alone; the
    # others (heavy-zone attributes, the log slot) go through.
    probe = Probe()
    target = {0: 0}
    g = CG(target, [], [], tx=probe.tx, is_admin=True)
    result = probe.run(lambda: write(g))
    if written is None:
        assert refused_report(result) and target == {0: 0}
    else:
        assert result is None
        assert g.log == 1 if written == "log" else target == {0: 0, written: 1}


def test_writes_without_transaction_report_nothing():
    probe = Probe()
    target = {}
    g = CG(target, [], ["x"])
    assert probe.run(lambda: setattr(g, "x", 1)) is None and target == {"x": 1}


def test_failed_old_value_reads_are_dropped():
    class Touchy:
        def __getattr__(self, name):
            raise RuntimeError("no reading")

        def __getitem__(self, key):
            raise RuntimeError("no reading")

        def __setitem__(self, key, value):
            self.__dict__[f"item{key}"] = value

    t = Touchy()
    g = CG(t, [], ["x", "[3]"], tx=k.Transaction())
    g.x = 1
    g[3] = 2
    assert t.__dict__ == {"x": 1, "item3": 2}


def test_interrupts_in_fallbacks_are_not_swallowed():
    class Interrupting:
        def __getattr__(self, name):
            raise KeyboardInterrupt

    g = CG({}, [], ["x"], tx=k.Transaction())
    with pytest.raises(KeyboardInterrupt):
        g.x = Interrupting()  # the unwrapping read is interrupted


# ---------------------------------------------------------------------------
# Borrow rules


def test_reentrant_use_of_the_guard_is_refused():
    seen = []

    class Target:
        def __setattr__(self, name, value):
            seen.append(outcome(lambda: g.x))
            seen.append(outcome(lambda: setattr(g, "log", 1)))
            object.__setattr__(self, name, value)

        @property
        def x(self):
            return outcome(lambda: setattr(g, "y", 1))

    g = CG(Target(), ["x"], ["y"])
    g.y = 5
    assert [str(e) for e in seen] == ["Already mutably borrowed", "Already borrowed"]
    assert str(g.x) == "Already borrowed"


def test_shadow_copies_hold_the_transaction_exclusively():
    tx = k.Transaction()

    class Hook:
        def __deepcopy__(self, memo):
            self.seen = outcome(lambda: tx.update(data={"a": 1}))
            return self

    hook = Hook()
    CG(NS(h=hook), ["h"], [], tx=tx).h
    assert str(hook.seen) == "Already mutably borrowed"
    probe = Probe()
    g = CG(NS(h=NS()), ["h"], [], tx=probe.tx)
    assert refused_report(probe.run(lambda: g.h))


# ---------------------------------------------------------------------------
# A process at work, threads, cycles, leaks


def test_scenario_guarded_process_in_a_transaction():
    engine = k.KavexEngine()
    context = NS(
        domain=NS(user=NS(name="ada", roles=["admin"]), orders=[{"id": 1}]),
        secrets=NS(token="t0k3n"),
        result=None,
    )
    with engine.transaction() as tx:
        g = CG(context, ["domain.user", "domain.orders"], ["domain.orders", "result"], tx=tx, strict_mode=True)
        user = g.domain.user
        assert user.name == "ada"
        roles = user.roles
        assert type(roles).__name__ == "FrozenList" and roles[0] == "admin"
        orders = g.domain.orders
        orders.append({"id": 2})
        first = orders[0]
        assert first == {"id": 1}
        g.result = len(context.domain.orders)
        tx.update(data={"result": context.result})
        with pytest.raises(PermissionError, match="^Illegal Read: 'secrets'$"):
            g.secrets
        with pytest.raises(PermissionError, match="^Illegal Write: 'domain.user.name'$"):
            g.domain.user.name = "eve"
        with pytest.raises(PermissionError, match="^Illegal Read: 'domain.audit'$"):
            g.domain.audit
    assert context.result == 1 and context.domain.user.name == "ada"
    assert context.domain.orders == [{"id": 1}]  # the process changed its shadow copy
    assert engine.state.data["result"] == 1


def test_threads_sharing_one_guard():
    target = {}
    tx = k.Transaction()
    g = CG(target, ["r"], [f"w{i}" for i in range(4)] + ["items"], tx=tx)
    target["r"] = NS(v=1)
    target["items"] = []
    errors = []

    def work(i):
        try:
            for n in range(300):
                g[f"w{i}"] = n
                assert g["r"].v == 1
                g["items"].append(n)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == [] and all(target[f"w{i}"] == 299 for i in range(4))


class Marker:
    pass


def _guard_cycles():
    def through_target(m):
        box = NS(m=m)
        box.g = CG(box, [], [])

    def through_log(m):
        g = CG(m, [], [])
        g.log = g

    def through_dict(m):
        g = CG(NS(), [], [])
        g.__dict__["self"] = (g, m)

    def through_tuple_target(m):
        holder = []
        g = CG((holder, m), [], [])
        holder.append(g)

    def through_transaction(m):
        tx = k.Transaction()
        g = CG(m, [], [], tx=tx)
        tx.pending_data["g"] = g

    def through_nested_guard(m):
        tx = k.Transaction()
        nested = CG(NS(n=NS()), ["n"], [], tx=tx).n
        tx.pending_data["n"] = (nested, m)

    return [through_target, through_log, through_dict, through_tuple_target, through_transaction,
            through_nested_guard]


@pytest.mark.parametrize("close_cycle", _guard_cycles(), ids=lambda f: f.__name__)
def test_cycles_through_guards_are_collected(close_cycle):
    m = Marker()
    ref = weakref.ref(m)
    close_cycle(m)
    del m
    gc.collect()
    assert ref() is None


def churn(value, rounds):
    for _ in range(rounds):
        tx = k.Transaction()
        g = CG({"v": value, "l": [value], "d": {"x": value}, "o": NS(x=value)}, ["v", "o"], ["l", "d", "w"], tx=tx)
        g["v"], g["l"].append(value), g["d"].x, g["o"].x
        g.w = value
        for read in (lambda: g.nope, lambda: setattr(g, "nope", value)):
            try:
                read()
            except PermissionError:
                pass


@needs_plain_build
def test_guard_paths_do_not_leak():
    value = object()
    churn(value, 200)
    gc.collect()
    refs, before = sys.getrefcount(value), rss_bytes()
    churn(value, 20_000)
    gc.collect()
    assert sys.getrefcount(value) == refs
    assert rss_bytes() - before < 4 * 2**20
