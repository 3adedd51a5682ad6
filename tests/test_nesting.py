"""Operations forwarded through long chains of wrappers (guards over guards,
proxies over proxies, and mixes): each gives its result or RecursionError,
never a crash, and the chain is freed afterwards."""

import subprocess
import sys
import textwrap

import pytest

DEPTH = 100_000

# How each chain adds a link over `prev`. The base object answers every
# forwarded operation: attribute and key "x", writable both ways.
LINKS = {
    "guard": "k.ContextGuard(prev, [], [], is_admin=True)",
    "guard with transaction": "k.ContextGuard(prev, [], [], tx=tx, is_admin=True)",
    "proxy": "k.SupervisorProxy(prev)",
    "proxy with transaction": "k.SupervisorProxy(prev, transaction=Log())",
    "guard and proxy in turn": "k.SupervisorProxy(k.ContextGuard(prev, [], [], is_admin=True))",
}

OPERATIONS = {
    "get attribute": "w.x",
    "get item": "w['x']",
    "get non-str item": "w[0]",
    "set attribute": "setattr(w, 'y', 2)",
    "set item": "operator.setitem(w, 'y', 2)",
    "set non-str item": "operator.setitem(w, 0, 2)",
    "contains": "'x' in w",
    "iterate": "sorted(map(str, iter(w)))",
}

SCRIPT = """
import operator, sys
import kavex_core as k

class Base(dict):
    pass

class Log:
    def log_delta(self, path, old, new):
        pass

tx = k.KavexEngine().transaction()

def chain(depth):
    base = Base(x=1)
    base[0] = 0
    base.x = 1
    prev = base
    for _ in range(depth):
        prev = {link}
    return base, prev

def outcome(base, w):
    try:
        result = {operation}
    except RecursionError:
        return "RecursionError"
    return repr((result, dict(base), vars(base)))

# A short chain forwards to the base object as one link does; the long one
# runs into the interpreter's depth limit. Repeated, so that a depth count
# left unbalanced by a failed call would show in the short chain afterwards.
expected = outcome(*chain(1))
assert outcome(*chain(50)) == expected, (outcome(*chain(50)), expected)
deep = chain({depth})
for _ in range(3):
    print(outcome(*deep))
del deep
assert outcome(*chain(50)) == expected, (outcome(*chain(50)), expected)
print("freed")
"""


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
@pytest.mark.parametrize("link", LINKS.values(), ids=LINKS.keys())
def test_forwarding_through_a_long_chain(link, operation):
    result = run_python(textwrap.dedent(SCRIPT).format(link=link, operation=operation, depth=DEPTH))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "RecursionError\n" * 3 + "freed\n"
    assert result.stderr == ""
