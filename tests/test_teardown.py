"""Releasing objects and ending threads: long chains, and daemon threads that
the interpreter ends while they are inside the extension at exit."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import SANITIZED, daemon_exit_env


def run_python(code: str, timeout: float = 120, env: dict | None = None, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout, env=env,
        cwd=cwd,
    )


@pytest.mark.parametrize(
    "link",
    ["k.SupervisorProxy(prev)", 'k.OutboxMsg("t", prev)', 'k.State(data={"prev": prev})'],
)
def test_releasing_a_long_chain_does_not_overflow_the_stack(link):
    result = run_python(
        f"""
        import kavex_core as k
        prev = None
        for _ in range(300_000):
            prev = {link}
        del prev
        print("released")
        """
    )
    assert (result.returncode, result.stdout) == (0, "released\n"), result.stderr


# ---------------------------------------------------------------------------
# Daemon threads at exit
#
# While the interpreter finalises, it ends every daemon thread that tries to
# take the interpreter lock back, with a forced unwind that must pass through
# every native frame of that thread. Each case below starts daemon threads
# that reach a call of the extension and stay inside it, waking up often:
# the code they run there calls `nap()` (or sets `inside` itself), and the
# main thread returns only once `inside` is set, so the thread is inside the
# targeted call when the interpreter exits. On the main thread `nap()` returns
# at once: a finaliser that calls it there runs while the case is set up
# (a copy's original released) or while the interpreter exits.

PRELUDE = """
import sys, threading, time, types
import kavex_core as k

inside = threading.Event()

def nap(*args, **kwargs):
    if threading.current_thread() is threading.main_thread():
        return  # a copy released while the case is set up, or at exit
    inside.set()
    while True:
        time.sleep(0.001)

def start_daemon(target, threads=1):
    for _ in range(threads):
        threading.Thread(target=target, daemon=True).start()
"""

EPILOGUE = """
inside.wait()
"""

RUNS = 3  # the interpreter may end the process before it ends the thread


def exits_cleanly(body: str, cwd=None) -> None:
    """Runs `body` after the prelude in a child interpreter RUNS times: each
    run exits 0 and writes nothing to standard error."""
    script = PRELUDE + textwrap.dedent(body) + EPILOGUE
    for _ in range(RUNS):
        result = run_python(script, timeout=60, env=daemon_exit_env(), cwd=cwd)
        assert (result.returncode, result.stderr) == (0, ""), result.stderr


# Releasing a value whose finaliser gives up the interpreter lock: two
# threads create and drop the holder, each holding the last reference to it.
RELEASE_LOOP = """
class Lingering:
    def __call__(self, *args):
        pass
    def __del__(self, sleep=time.sleep):
        inside.set()
        sleep(0.002)

def make(value):
    {setup}
    return {holder}

def churn():
    while True:
        held = make(Lingering())
        del held

start_daemon(churn, threads=2)
"""


def release_case(holder: str, setup: str = "pass") -> str:
    return RELEASE_LOOP.format(holder=holder, setup=setup)


RELEASES = {
    "State": (release_case('k.State(data={"v": value})'), []),
    # A path copied from a state of 100 keys: the value sits in a node the
    # new version alone holds.
    "State from an update": (
        release_case('k.State(data={f"k{i}": i for i in range(100)}).update(data={"v": value})'), []
    ),
    # The intermediate version dies: its node, replaced by the last update,
    # releases the value.
    "value an update replaced": (
        release_case('k.State(data={"a": 1}).update(data={"v": value}).update(data={"v": 2})'), []
    ),
    "engine holding a state": (
        release_case(
            "e", 'e = k.KavexEngine()\n    with e.transaction() as tx:\n        tx.update(data={"v": value})'
        ),
        [],
    ),
    "FrozenDict": (release_case('k.FrozenDict({"v": value})'), []),
    "OutboxMsg": (release_case('k.OutboxMsg("t", value)'), []),
    "message list of a context": (
        release_case("c", 'c = k.ProcessContext(k.State(), {})\n    c.outbox.add(k.OutboxMsg("t", value))'),
        [],
    ),
    "engine's committed messages": (
        release_case(
            "e",
            "e = k.KavexEngine()\n    with e.transaction() as tx:\n"
            '        tx.outbox.add(k.OutboxMsg("t", value))',
        ),
        [],
    ),
    "engine's worker": (release_case("e", "e = k.KavexEngine()\n    e.attach_worker(value)"), []),
    "ProcessContext": (release_case('k.ProcessContext(k.State(), {"v": value})'), []),
    "Transaction": (
        release_case("tx", 'tx = k.KavexEngine().transaction()\n    tx.update(data={"v": value})'),
        [],
    ),
    "ContextGuard": (release_case('k.ContextGuard({"v": value}, [], [])'), []),
    "SupervisorProxy": (release_case('k.SupervisorProxy({"v": value})'), []),
    "TrackedList": (
        release_case(
            "t", 't = k.ContextGuard(types.SimpleNamespace(l=[]), [], ["l"], tx=k.Transaction()).l\n    t.append(value)'
        ),
        [],
    ),
    "SupervisorCore": (release_case("s", 's = k.SupervisorCore()\n    s.write("v", value)'), []),
    "WorkflowEngine's observers": (
        release_case("w", 'w = k.WorkflowEngine("steps: [a]")\n    w.add_state_observer(value)'),
        [],
    ),
}

INSIDE_CALLS = {
    # Releasing the hub at exit closes the channel and wakes the receiver.
    # The thread runs no code of __main__, which would keep the hub alive.
    # The main thread returns once a message went through: the receiver is
    # then back in recv, or about to be.
    "blocked in SignalReceiver.recv": """
        hub = k.SignalHub()
        scope = {}
        exec("def listen(recv, got):\\n    while True:\\n        recv()\\n        got.set()\\n", scope)
        threading.Thread(target=scope["listen"], args=(hub.subscribe().recv, inside), daemon=True).start()
        hub.publish("m")
    """,
    "inside an outbox worker": """
        engine = k.KavexEngine()
        with engine.transaction() as tx:
            tx.outbox.add(k.OutboxMsg("t", 1))
        engine.attach_worker(nap)
        start_daemon(engine.process_outbox)
    """,
    "inside a schema validator": """
        class Schema:
            @staticmethod
            def model_validate(data):
                nap()
        engine = k.KavexEngine()
        engine.set_schema(Schema)
        def commit():
            with engine.transaction() as tx:
                tx.update(data={"a": 1})
        start_daemon(commit)
    """,
    "inside a signal value's __str__": """
        class Slow:
            def __str__(self):
                nap()
        engine = k.KavexEngine()
        def commit():
            with engine.transaction() as tx:
                tx.update(signal={"s": Slow()})
        start_daemon(commit)
    """,
    # The thread is ended one nesting level deep inside the guard's forward.
    "inside an attribute read through a guard": """
        class Slow:
            def __getattr__(self, name):
                nap()
                return 1
        guard = k.ContextGuard(Slow(), ["x"], [])
        def read():
            guard.x
        start_daemon(read)
    """,
    "inside a proxy's log_delta": """
        class Log:
            log_delta = staticmethod(nap)
        proxy = k.SupervisorProxy({}, transaction=Log())
        def write():
            proxy.x = 1
        start_daemon(write)
    """,
    "inside a guarded read": """
        class Target:
            @property
            def x(self):
                nap()
        g = k.ContextGuard(Target(), ["x"], [])
        start_daemon(lambda: g.x)
    """,
    "inside a guard's shadow copy": """
        class Hook:
            def __deepcopy__(self, memo):
                nap()
        g = k.ContextGuard(types.SimpleNamespace(h=Hook()), ["h"], [], tx=k.Transaction())
        start_daemon(lambda: g.h)
    """,
    "inside a guard's reported write": """
        class Target:
            def __setattr__(self, name, value):
                nap()
        g = k.ContextGuard(Target(), [], ["x"], tx=k.Transaction())
        start_daemon(lambda: setattr(g, "x", 1))
    """,
    "inside the finaliser of a value a guard replaces": """
        class Old:
            def __del__(self):
                nap()
        g = k.ContextGuard(types.SimpleNamespace(x=Old()), [], ["x"], tx=k.Transaction())
        start_daemon(lambda: setattr(g, "x", 1))
    """,
    "inside a tracked list's replaced element": """
        class Element:
            def __del__(self):
                nap()
        tracked = k.ContextGuard(types.SimpleNamespace(l=[Element()]), [], ["l"], tx=k.Transaction()).l
        def replace():
            tracked[0] = 1
        start_daemon(replace)
    """,
    "inside an audit warning handler": """
        import warnings
        system = k.AuditSystem(k.AuditRecipe(threshold_max=9, threshold_min=1))
        warnings.simplefilter("always")
        warnings.showwarning = nap
        start_daemon(lambda: system.log_fail("k"))
    """,
    # Four runs at once, with a state observer that sleeps.
    "inside a workflow executor": """
        engine = k.WorkflowEngine("steps: [a]")
        engine.add_state_observer(lambda old, new: time.sleep(0.001))
        start_daemon(lambda: engine.execute({}, nap), threads=4)
    """,
    # The run's exception is put aside while the Failed observers run; a
    # thread ended there leaves it to the ending process (its __del__ would
    # run without the interpreter lock and write to standard error).
    "inside a workflow failure observer": """
        class Boom(Exception):
            def __del__(self):
                sys.stderr.write("released\\n")
        def executor(name):
            raise Boom(name)
        def observer(old, new):
            if new == k.FSMState.Failed:
                nap()
        engine = k.WorkflowEngine("steps: [a]")
        engine.add_state_observer(observer)
        start_daemon(lambda: engine.execute({}, executor), threads=4)
    """,
    # The same observer running another workflow: a thread ended inside it
    # unwinds through that run's entry point while the outer run is failing.
    "inside a workflow run by a failure observer": """
        def executor(name):
            raise ValueError(name)
        inner = k.WorkflowEngine("steps: [b]")
        def observer(old, new):
            if new == k.FSMState.Failed:
                inner.execute({}, nap)
        engine = k.WorkflowEngine("steps: [a]")
        engine.add_state_observer(observer)
        start_daemon(lambda: engine.execute({}, executor), threads=4)
    """,
    # A delivered payload released after the worker failed on the next
    # message, whose finaliser runs a workflow.
    "inside a delivered payload's finaliser after a failed delivery": """
        inner = k.WorkflowEngine("steps: [b]")
        class Payload:
            def __del__(self):
                inner.execute({}, nap)
        engine = k.KavexEngine()
        def worker(msg):
            if msg.payload is None:
                raise ValueError("refused")
        engine.attach_worker(worker)
        def deliver():
            with engine.transaction() as tx:
                tx.outbox.add(k.OutboxMsg("t", Payload()))
                tx.outbox.add(k.OutboxMsg("t", None))
            try:
                engine.process_outbox()
            except ValueError:
                pass
        start_daemon(deliver)
    """,
    # Re-taking the interpreter lock after the file work.
    "between a registry's file operations": """
        r = k.shm.MemoryRegistry("s")
        def loop():
            inside.set()
            while True:
                r.log_allocation("/kavex-test-daemon", 1)
                r.scan_zombies()
                r.cleanup()
        start_daemon(loop)
    """,
    # Python code run by the registry's report line.
    "inside a registry's report line": """
        import os
        name = "/kavex-test-%d-daemon" % os.getpid()
        os.close(os.open("/dev/shm" + name, os.O_RDWR | os.O_CREAT, 0o600))
        os.truncate("/dev/shm" + name, 4096)
        # A process id above the kernel's maximum: never a live process.
        with open(".kavex_memory_registry.jsonl", "w") as f:
            f.write('{"name":"%s","pid":4000000000,"session":"s","size":1,"ts":0.0}\\n' % name)
        class Out:
            write = staticmethod(nap)
            def flush(self):
                pass
        sys.stdout = Out()
        start_daemon(lambda: k.shm.MemoryRegistry("s"))
    """,
}

# A value a SupervisorCore releases: replaced, removed, or with the store.
STORE_RELEASE = """
class Lingering:
    def __del__(self):
        nap()
stores = [k.SupervisorCore()]
stores[0].write("a", Lingering())
start_daemon(lambda: {release})
"""
INSIDE_CALLS.update(
    (f"inside a store's {what} value", STORE_RELEASE.format(release=release))
    for what, release in [("replaced", 'stores[0].write("a", 1)'), ("removed", 'stores[0].remove("a")'),
                          ("released", "stores.clear()")]
)

# Under the sanitizer, the thread ended inside the finaliser that a list
# write runs trips the sanitizer runtime's own stack check when the forced
# unwind reaches our frames (the unwind that pthread_exit starts leaves the
# stack's shadow poisoned); the plain build runs that case.
SANITIZER_FALSE_ALARM = pytest.mark.skipif(SANITIZED, reason="sanitizer runtime check under a forced unwind")

CASES = [pytest.param(body, id=f"releasing a {name}", marks=marks) for name, (body, marks) in RELEASES.items()] + [
    pytest.param(body, id=name, marks=[SANITIZER_FALSE_ALARM] if "tracked list" in name else [])
    for name, body in INSIDE_CALLS.items()
]


def shm_segments_of_these_tests() -> set[str]:
    return {n for n in os.listdir("/dev/shm") if n.startswith("kavex-test-") and n.endswith("-daemon")}


@pytest.mark.parametrize("body", CASES)
def test_daemon_thread_inside_the_extension_at_exit(body, tmp_path):
    before = shm_segments_of_these_tests()
    exits_cleanly(body, cwd=tmp_path)
    # The registry's cleanup removes the segment whose process is gone.
    assert shm_segments_of_these_tests() <= before
