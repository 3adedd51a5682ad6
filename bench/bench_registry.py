"""The registry against the same work in Python: a zombie scan of a large
file, one append, and appenders sharing the file with a scanning loop."""

import fcntl
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

from kavex_core import shm
from _common import best_in_alternation, report

LINES = 100_000
FILE = ".kavex_memory_registry.jsonl"
APPENDS = 2_000
APPENDERS = 3
CONTENDED_RUNS = 5


def canonical(record):
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False) + "\n"


def python_scan():
    """Reads the file, parses every line, keeps the records of live
    processes and writes them back canonically."""
    alive = {int(name) for name in os.listdir("/proc") if name.isdigit()}
    me = os.getpid()
    survivors = []
    with open(FILE, encoding="utf-8") as f:
        for line in f:
            try:
                r = json.loads(line)
            except ValueError:
                continue
            if r["pid"] == me or r["pid"] in alive:
                survivors.append({"name": r["name"], "pid": r["pid"], "session": r["session"],
                                  "size": r["size"], "ts": float(r["ts"])})
    with open(FILE, "w", encoding="utf-8") as f:
        f.writelines(canonical(r) for r in survivors)


def bench_scan():
    # Every record belongs to a live process (this one, its parent, init),
    # so a scan removes nothing and the file stays as it is.
    pids = [os.getpid(), os.getppid(), 1]
    with open(FILE, "w", encoding="utf-8") as f:
        for i in range(LINES):
            f.write(canonical({"name": f"/kavex-bench-{i}", "pid": pids[i % 3], "session": "bench-session",
                               "size": 4096 * (i + 1), "ts": 0.0}))
    registry = shm.MemoryRegistry("bench")
    before = open(FILE, "rb").read()
    ours, peer = best_in_alternation([registry.scan_zombies, python_scan], 1, rounds=7)
    assert open(FILE, "rb").read() == before
    report(f"scan of a {LINES:,}-line registry, all alive", ours, "json loop", peer, target=0.5)
    os.remove(FILE)


def bench_append():
    registry = shm.MemoryRegistry("bench")
    record = {"name": "/kavex-bench-append", "pid": os.getpid(), "session": "bench", "size": 4096, "ts": 0.0}

    def ours():
        for _ in range(APPENDS):
            registry.log_allocation("/kavex-bench-append", 4096)

    def python_append():
        # A locked append, as a careful Python program would write it.
        for _ in range(APPENDS):
            with open(FILE, "a", encoding="utf-8") as f:
                fcntl.flock(f, fcntl.LOCK_EX)
                f.write(canonical(record))

    ours_time, peer_time = best_in_alternation([ours, python_append], APPENDS, rounds=7)
    report("one append, no scan running", ours_time, "open+flock+write", peer_time)
    os.remove(FILE)


APPENDER = """
    import sys, time
    from kavex_core import shm
    r = shm.MemoryRegistry("app")
    start = time.perf_counter()
    for j in range(%d):
        r.log_allocation(f"/kavex-bench-{j}", j)
    print(time.perf_counter() - start)
"""

SCANNER = """
    import json, os
    from kavex_core import shm
    r = shm.MemoryRegistry("scan")
    n = 0
    while not os.path.exists("stop"):
        # One zombie with a real segment per round, so that every scan
        # removes it and rewrites the file.
        name = "/kavex-bench-%d-scan-%d" % (os.getpid(), n)
        fd = os.open("/dev/shm" + name, os.O_RDWR | os.O_CREAT, 0o600)
        os.ftruncate(fd, 4096)
        os.close(fd)
        with open(".kavex_memory_registry.jsonl", "a") as f:
            f.write(json.dumps({"name": name, "pid": 4000000000, "session": "z", "size": 1, "ts": 0.0}) + "\\n")
        r.scan_zombies()
        n += 1
    print(n)
"""


def appenders_run(with_scanner):
    """Seconds until the last of the appenders has logged its records."""
    for name in (FILE, "stop"):
        if os.path.exists(name):
            os.remove(name)
    scanner = None
    if with_scanner:
        scanner = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SCANNER)], stdout=subprocess.PIPE, text=True)
    try:
        procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(APPENDER % APPENDS)], stdout=subprocess.PIPE,
                                  text=True) for _ in range(APPENDERS)]
        # The last line: an appender's own registry may clean the scanner's
        # zombie first, and print the report line.
        times = [float(p.communicate()[0].splitlines()[-1]) for p in procs]
    finally:
        open("stop", "w").close()
        if scanner:
            scanner.communicate()
        for name in os.listdir("/dev/shm"):
            if name.startswith("kavex-bench-"):
                os.unlink("/dev/shm/" + name)
    return max(times)


def bench_contention():
    alone = min(appenders_run(False) for _ in range(3))
    runs = [appenders_run(True) for _ in range(CONTENDED_RUNS)]
    print(f"  {APPENDERS} appenders x {APPENDS:,} records with a scanning loop, {CONTENDED_RUNS} runs: "
          + ", ".join(f"{t:.2f} s" for t in runs))
    report(f"{APPENDERS} appenders x {APPENDS:,}, scanning loop (worst run)", max(runs), "no scanner", alone)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        bench_scan()
        bench_append()
        bench_contention()
        os.chdir("/")


if __name__ == "__main__":
    main()
