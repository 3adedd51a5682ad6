"""Releasing objects and ending threads: long chains, daemon threads at exit."""

import subprocess
import sys
import textwrap

import pytest

from conftest import daemon_exit_env


def run_python(code: str, timeout: float = 120, env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout, env=env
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


# The interpreter ends daemon threads that wake up while it finalises. The
# prelude keeps finalisation busy, with the interpreter lock released, long
# enough for the daemon thread to wake up inside the extension (or inside
# Python code the extension called) and be ended there.
EXIT_PRELUDE = """
import sys, threading, time, types
import kavex_core as k

class SlowFinaliser:
    def __del__(self, sleep=time.sleep):
        sleep(1.0)

# In a module of its own: __main__'s globals stay alive while a daemon
# thread runs code defined there.
delayed = types.ModuleType("delayed_exit")
delayed.holder = SlowFinaliser()
sys.modules["delayed_exit"] = delayed
del delayed

entered = threading.Event()

def nap(*args):
    entered.set()
    time.sleep(0.2)

def start_daemon(target):
    threading.Thread(target=target, daemon=True).start()
    entered.wait()
    time.sleep(0.05)
"""

DAEMON_AT_EXIT = {
    # Releasing the hub closes the channel and wakes the receiver. The thread
    # runs no code of __main__, which would keep the hub alive.
    "blocked in SignalReceiver.recv": """
        hub = k.SignalHub()
        threading.Thread(target=hub.subscribe().recv, daemon=True).start()
        time.sleep(0.1)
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
                return data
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
                return "slow"
        engine = k.KavexEngine()
        def commit():
            with engine.transaction() as tx:
                tx.update(signal={"s": Slow()})
        start_daemon(commit)
    """,
    "inside a proxy's log_delta": """
        class Log:
            log_delta = staticmethod(nap)
        proxy = k.SupervisorProxy({}, transaction=Log())
        def write():
            proxy.x = 1
        start_daemon(write)
    """,
}


@pytest.mark.parametrize("body", DAEMON_AT_EXIT.values(), ids=DAEMON_AT_EXIT.keys())
def test_daemon_thread_inside_the_extension_at_exit(body):
    result = run_python(EXIT_PRELUDE + textwrap.dedent(body), env=daemon_exit_env())
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


# Daemon threads that keep releasing states whose values' finalisers give up
# the interpreter lock: at exit, one of them is ended inside the release of a
# zone map's node.
STATE_CHURN = {
    "State": "k.State(data={'a': Slow()})",
    "State from an update": "base.update(data={'a': Slow()})",
    "State from an update that replaces the value": "base.update(data={'k1': Slow()}).update(data={'k1': 2})",
}


@pytest.mark.parametrize("make", STATE_CHURN.values(), ids=STATE_CHURN.keys())
def test_daemon_threads_releasing_states_at_exit(make):
    code = f"""
        import threading, time
        import kavex_core as k

        class Slow:
            def __del__(self, sleep=time.sleep):
                sleep(0.002)

        base = k.State(data={{f"k{{i}}": i for i in range(100)}})

        def churn():
            while True:
                {make}

        for _ in range(2):
            threading.Thread(target=churn, daemon=True).start()
        time.sleep(0.1)
    """
    for _ in range(3):
        result = run_python(code, env=daemon_exit_env())
        assert result.returncode == 0, result.stderr
