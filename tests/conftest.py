import os

import pytest

# Set by `make asan-test`: the sanitizer runtime changes memory figures.
SANITIZED = bool(os.environ.get("KAVEX_SANITIZED"))

needs_plain_build = pytest.mark.skipif(SANITIZED, reason="memory figures are meaningless under the sanitizer")


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child_env() -> dict:
    """Environment for a child interpreter. Under the sanitizer its leak check
    is off: threads the interpreter ends at exit keep their references on
    purpose (they may not touch the C API any more), so every such run would
    report them."""
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env
