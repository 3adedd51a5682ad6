"""Workflow conditions as a sandbox: known escapes are refused before anything
is evaluated or come to nothing, no generated expression reads a refused
attribute, and no condition changes what the next one sees."""

import ast
import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex_core import WorkflowEngine

SECRET = "s3cret"


class Holder:
    """A context object whose method's globals hold a secret, as any object
    defined in a module does."""

    def __init__(self):
        self.touched = 0

    def m(self):
        return None

    def touch(self):
        self.touched += 1
        return False

    def gen(self):
        yield SECRET

    async def coro(self):
        return SECRET

    async def agen(self):
        yield SECRET


def evaluate(condition, ctx):
    """The outcome of one `if` step on `condition`: "then", "else" or the
    exception it raised."""
    engine = WorkflowEngine(f"steps: [{{flux: if, condition: {json.dumps(condition)}, then: [then], else: [else]}}]")
    try:
        return engine.execute(ctx, lambda name: None)[0]
    except Exception as e:  # noqa: BLE001
        return e


def trace_frame():
    try:
        raise ValueError
    except ValueError as e:
        return e.__traceback__


REFUSED = [
    # Format fields read attribute chains at run time.
    ("'{0.m.__func__.__globals__[SECRET]}'.format(o) == 's3cret'", "format"),
    ("'{0.__class__.__mro__[1].__subclasses__}'.format(1)", "format"),
    ("'{p.m.__globals__}'.format_map({'p': o})", "format_map"),
    ("str.format('{0.__class__}', 1)", "format"),
    ("o.ｆｏｒｍａｔ", "format"),  # the parser normalises look-alike letters
    # Dunder attributes: classes, function globals, the real built-ins.
    ("o.m.__func__.__globals__['SECRET']", "__func__"),
    ("().__class__.__base__.__subclasses__()", "__class__"),
    ("len.__self__.open", "__self__"),
    ("(lambda: 0).__globals__", "__globals__"),
    ("(lambda d=o: d).__defaults__", "__defaults__"),
    ("[y for y in [o]][0].__dict__", "__dict__"),
    ("__builtins__.__setitem__('len', 0)", "__setitem__"),
    ("f'{o.m.__func__}'", "__func__"),
    ("f'{o!r:{o.__class__}}'", "__class__"),
    # Frames and code of generators, coroutines, tracebacks and frames.
    ("(x for x in ()).gi_frame.f_back.f_globals", "gi_frame"),
    ("o.gen().gi_code.co_consts", "gi_code"),
    ("o.coro().cr_frame", "cr_frame"),
    ("o.agen().ag_frame.f_locals", "ag_frame"),
    ("t.tb_frame.f_builtins", "tb_frame"),
    ("t.tb_next.f_code if 1 else 0", "f_code"),
]


@pytest.mark.parametrize("condition, attribute", REFUSED)
def test_escapes_are_refused_before_evaluation(condition, attribute):
    o = Holder()
    # The touch() in front would run first if anything were evaluated.
    outcome = evaluate(f"o.touch() or ({condition})", {"o": o, "t": trace_frame(), "SECRET": SECRET})
    assert isinstance(outcome, ValueError)
    assert str(outcome) == f"Condition may not read the attribute '{attribute}'"
    assert o.touched == 0


@pytest.mark.parametrize(
    "condition, outcome",
    [
        # Built-ins that would read attributes by name or reach further are
        # not there.
        ("getattr(o, 'm')", NameError),
        ("vars(o)", NameError),
        ("globals()", NameError),
        ("__import__('os')", NameError),
        ("type(o)", NameError),
        # The built-ins mapping offers its twelve names and cannot be changed.
        ("__builtins__['open']", KeyError),
        ("__builtins__.update(len=None)", AttributeError),
        ("__builtins__['len'] is len and 'sum' in __builtins__ and len(__builtins__) == 12", "then"),
        # Nested scopes see the same restricted built-ins.
        ("[__builtins__ for _ in [0]][0]['__import__']", KeyError),
        ("(lambda b=__builtins__: b)()['open']", KeyError),
        ("[open for _ in [0]]", NameError),
        # printf-style formatting reads keys, never attributes.
        ("'%(SECRET)s' % {'SECRET': 1} == '1'", "then"),
    ],
)
def test_other_routes_come_to_nothing(condition, outcome):
    result = evaluate(condition, {"o": Holder()})
    if isinstance(outcome, str):
        assert result == outcome
    else:
        assert isinstance(result, outcome), result


@pytest.mark.parametrize(
    "attempt",
    [
        "__builtins__.update(len=None)",
        "__builtins__.__setitem__('len', None)",
        "(leak := 1)",
        "[leak := 1 for _ in [0]]",
        "(lambda: 0).__globals__.update(leak=1)",
    ],
)
def test_a_condition_cannot_change_what_the_next_one_sees(attempt):
    evaluate(attempt, {})  # whatever it raises
    assert evaluate("len([1]) == 1 and __builtins__['len'] is len and len(__builtins__) == 12", {}) == "then"
    assert isinstance(evaluate("leak", {}), NameError)


def test_a_callers_builtins_stay_in_that_run():
    assert evaluate("open is not None", {"__builtins__": {"open": open}}) == "then"
    assert isinstance(evaluate("open", {}), NameError)


# ---------------------------------------------------------------------------
# Generated expressions

REFUSED_NAMES = ["__class__", "__globals__", "__func__", "__dict__", "gi_frame", "cr_frame", "f_back", "f_globals",
                 "tb_frame", "format", "format_map"]
NAMES = REFUSED_NAMES + ["a", "b", "real", "upper", "m"]


class Probe:
    """Answers every attribute with another probe, and records each name read."""

    def __init__(self, seen):
        object.__setattr__(self, "seen", seen)

    def __getattribute__(self, name):
        seen = object.__getattribute__(self, "seen")
        seen.append(name)
        return Probe(seen)

    def __getitem__(self, key):
        return Probe(object.__getattribute__(self, "seen"))

    def __call__(self, *args, **kwargs):
        return Probe(object.__getattribute__(self, "seen"))

    def __format__(self, spec):
        return "p"


chains = st.lists(st.sampled_from(NAMES), min_size=1, max_size=4)


@st.composite
def expressions(draw):
    """An expression over `o` (a Probe): attribute chains, format calls whose
    fields name chains, f-strings, combined with `and` / `or`."""
    forms = []
    for _ in range(draw(st.integers(1, 3))):
        chain = draw(chains)
        dotted = "".join("." + n for n in chain)
        form = draw(st.sampled_from(["plain", "format", "format_map", "fstring", "method"]))
        if form == "plain":
            forms.append("o" + dotted)
        elif form == "format":
            forms.append(f"'{{0{dotted}}}'.format(o)")
        elif form == "format_map":
            forms.append(f"'{{p{dotted}}}'.format_map({{'p': o}})")
        elif form == "fstring":
            forms.append(f"f'{{o{dotted}}}'")
        else:
            forms.append(f"o{dotted}('{{0.{draw(st.sampled_from(NAMES))}}}', o)")
    return draw(st.sampled_from([" and ", " or "])).join(forms)


def attributes_read(expression):
    return {node.attr for node in ast.walk(ast.parse(expression, mode="eval")) if isinstance(node, ast.Attribute)}


@settings(max_examples=200, deadline=None)
@given(expressions())
def test_no_generated_expression_reads_a_refused_attribute(expression):
    seen = []
    outcome = evaluate(expression, {"o": Probe(seen)})
    refused_in_text = attributes_read(expression) & set(REFUSED_NAMES)
    if refused_in_text:
        assert isinstance(outcome, ValueError)
        assert str(outcome).split("'")[1] in refused_in_text
    assert not set(seen) & set(REFUSED_NAMES), (expression, seen)


def test_simulate_refuses_the_same_attributes():
    engine = WorkflowEngine("""nodes: {start: a, a: {next: {"if '{0.__class__}'.format(x)": b}}}""")
    with pytest.raises(ValueError, match="^Condition may not read the attribute 'format'$"):
        engine.simulate({"x": 1})
