import os
import sys
import time

import pytest

# Set by `make asan-test`: the sanitizer runtime changes memory figures.
SANITIZED = bool(os.environ.get("KAVEX_SANITIZED"))

needs_plain_build = pytest.mark.skipif(SANITIZED, reason="memory figures are meaningless under the sanitizer")


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def calling(thread, name, timeout=10):
    """Waits until `thread` runs the Python function `name` (a blocking call
    it makes shows as that function's frame) or has ended. True in the first
    case: a test then knows the thread reached its call instead of guessing
    with a pause."""
    deadline = time.monotonic() + timeout
    while thread.is_alive() and time.monotonic() < deadline:
        frame = sys._current_frames().get(thread.ident)
        if frame is not None and frame.f_code.co_name == name:
            return True
        time.sleep(0.001)
    return False


def daemon_exit_env() -> dict:
    """The environment for a child interpreter that ends with daemon threads
    inside the extension. The references such threads still hold are left to
    the ending process by design, so under the sanitizer the child runs
    without leak detection, which would report them."""
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


# A run in which no test ran to its end (everything skipped or deselected)
# ends with pytest's "no tests collected" status, as an empty collection
# does, so that it cannot pass for a green suite.
_ran = 0


def pytest_runtest_logreport(report):
    global _ran
    if report.when == "call":
        _ran += 1


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == pytest.ExitCode.OK and _ran == 0:
        session.exitstatus = pytest.ExitCode.NO_TESTS_COLLECTED
