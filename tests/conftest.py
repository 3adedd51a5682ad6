import os

import pytest

# Set by `make asan-test`: the sanitizer runtime changes memory figures.
SANITIZED = bool(os.environ.get("KAVEX_SANITIZED"))

needs_plain_build = pytest.mark.skipif(SANITIZED, reason="memory figures are meaningless under the sanitizer")


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def daemon_exit_env() -> dict:
    """The environment for a child interpreter that ends with daemon threads
    inside the extension. The references such threads still hold are left to
    the ending process by design, so under the sanitizer the child runs
    without leak detection, which would report them."""
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env
