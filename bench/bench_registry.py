"""Zombie scan of a large registry file against the same work in Python."""

import json
import os
import tempfile

from kavex_core import shm
from _common import best_in_alternation, report

LINES = 100_000
FILE = ".kavex_memory_registry.jsonl"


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


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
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
        os.chdir("/")


if __name__ == "__main__":
    main()
