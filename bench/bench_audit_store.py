"""SupervisorCore and AuditSystem against the Python structures they stand in for."""

import collections
import threading
import time

import kavex_core as k
from _common import best_in_alternation, report

OPS = 50_000
KEYS = [f"process-{i}" for i in range(64)]
PICKS = [KEYS[(i * 17) % len(KEYS)] for i in range(OPS)]


def store_read():
    store = k.SupervisorCore()
    plain = {}
    for key in KEYS:
        store.write(key, key)
        plain[key] = key

    def run_store():
        read = store.read
        for key in PICKS:
            read(key)

    def run_dict():
        get = plain.get
        for key in PICKS:
            get(key)

    ours, peer = best_in_alternation([run_store, run_dict], OPS)
    report("SupervisorCore.read vs dict.get", ours, "dict.get", peer, target=3.0)


class LockedStore:
    """What SupervisorCore replaces: a dict of values and versions behind a lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}
        self.versions = {}

    def write(self, key, value):
        with self.lock:
            if key in self.values:
                self.versions[key] += 1
            else:
                self.versions[key] = 0
            self.values[key] = value


def store_write():
    store = k.SupervisorCore()
    locked = LockedStore()
    for key in KEYS:
        store.write(key, 0)
        locked.write(key, 0)

    def run_store():
        write = store.write
        for key in PICKS:
            write(key, key)

    def run_locked():
        write = locked.write
        for key in PICKS:
            write(key, key)

    ours, peer = best_in_alternation([run_store, run_locked], OPS)
    report("SupervisorCore.write vs dict + threading.Lock", ours, "locked dict", peer, target=1.0)


def audit_log_fail():
    audit = k.AuditSystem(k.AuditRecipe(k.AuditLevel.Count), capacity=1000)
    counts = collections.Counter()
    log = collections.deque(maxlen=1000)
    now = time.time

    def run_audit():
        log_fail = audit.log_fail
        for key in PICKS:
            log_fail(key)

    def run_python():
        append = log.append
        for key in PICKS:
            counts[key] += 1
            append((key, f"Fail #{counts[key]}", now()))

    ours, peer = best_in_alternation([run_audit, run_python], OPS)
    report("AuditSystem.log_fail (Count) vs Counter + deque append", ours, "Counter+deque", peer, target=1.0)


def main():
    store_read()
    store_write()
    audit_log_fail()


if __name__ == "__main__":
    main()
