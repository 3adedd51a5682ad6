import os

import pytest

# Set by `make asan-test`: the sanitizer runtime changes memory figures.
SANITIZED = bool(os.environ.get("KAVEX_SANITIZED"))

needs_plain_build = pytest.mark.skipif(SANITIZED, reason="memory figures are meaningless under the sanitizer")


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def exit_child_env():
    """Environment for a child interpreter that ends daemon threads at exit.
    The objects such a thread's frames hold are left to the ending process by
    design, so under the sanitizer the child's leak report is switched off."""
    if not SANITIZED:
        return None
    return dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
