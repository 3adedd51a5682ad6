"""Transactions and compare-and-swap against the bare commit sequence and a
plain-Python locked store."""

import gc
import threading
import time

import kavex_core as k
from _common import best_in_alternation, best_per_op, report

N = 5_000


def bare(engine, args):
    for a in args:
        engine.commit_state(engine.state.update(data=a))


def transactions(engine, args):
    for a in args:
        with engine.transaction() as tx:
            tx.update(data=a)


def transactions_keeping_states(engine, args):
    """Each transaction runs while the state before it is still referenced,
    so its commit copies the path to the key instead of turning the state
    object into its successor."""
    for a in args:
        kept = engine.state  # noqa: F841 - held on purpose
        with engine.transaction() as tx:
            tx.update(data=a)


def swaps(engine, args):
    for a in args:
        engine.compare_and_swap(engine.state.version, data=a)


def swaps_keeping_states(engine, args):
    for a in args:
        kept = engine.state
        engine.compare_and_swap(kept.version, data=a)


class LockedDictStore:
    """What a user would write instead: a store that copies its dict under a
    lock per commit, with the same transaction interface as the engine."""

    def __init__(self, data):
        self.lock = threading.Lock()
        self.data = dict(data)
        self.version = 1

    def transaction(self):
        return LockedDictTransaction(self)

    def commit(self, changes):
        with self.lock:
            new = dict(self.data)
            new.update(changes)
            self.data = new
            self.version += 1


class LockedDictTransaction:
    __slots__ = ("store", "pending")

    def __init__(self, store):
        self.store = store
        self.pending = {}

    def __enter__(self):
        return self

    def update(self, data):
        self.pending.update(data)

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.store.commit(self.pending)


class PassThroughSchema:
    """A schema that accepts any data zone: the commit pays for building the
    zone's dict and the call, not for validation."""

    @staticmethod
    def model_validate(data):
        return data


def with_collector(enabled, fn):
    def run():
        was = gc.isenabled()
        (gc.enable if enabled else gc.disable)()
        try:
            fn()
        finally:
            (gc.enable if was else gc.disable)()
    return run


def collector_rows():
    # Every tenth value is a list, a type the collector tracks: the state is
    # tracked, and each State it reports walks the map nodes it owns alone.
    n = 1_000_000
    initial = {f"key{i}": ([i] if i % 10 == 0 else i) for i in range(n)}
    engine = k.KavexEngine()
    engine.commit_state(k.State(data=initial))
    del initial
    print("Commits on a 1M-key state (every tenth value a list), collector enabled vs disabled")
    schema_args = [{f"key{i * 7919 % n}": [i]} for i in range(3)]
    plain_args = [{f"key{i * 7919 % n}": [i]} for i in range(5_000)]
    engine.set_schema(PassThroughSchema)
    on, off = best_in_alternation([with_collector(True, lambda: transactions(engine, schema_args)),
                                   with_collector(False, lambda: transactions(engine, schema_args))],
                                  len(schema_args), rounds=3)
    report("  schema-checked transaction", on, "collector off", off, target=1.3)
    engine.set_schema(None)
    on, off = best_in_alternation([with_collector(True, lambda: transactions_keeping_states(engine, plain_args)),
                                   with_collector(False, lambda: transactions_keeping_states(engine, plain_args))],
                                  len(plain_args), rounds=3)
    report("  one-key transaction, a new State object each commit", on, "collector off", off)
    # The worst case for a State that reports what it owns alone: a young
    # collection while the current state is a fresh object owning the map.
    for generation in (0, 1):
        young, old = float("inf"), float("inf")
        for i in range(5):
            with engine.transaction() as tx:  # a signal: a new State object, not advanced in place
                tx.update(data={"key1": [i]}, signal={"fresh": i})
            t0 = time.perf_counter()
            gc.collect(generation)
            young = min(young, time.perf_counter() - t0)
            gc.collect(generation + 1)
            t0 = time.perf_counter()
            gc.collect(generation)  # the state is older than the generation now
            old = min(old, time.perf_counter() - t0)
        report(f"  gc.collect({generation}) with the current 1M-key state young vs old", young, "old", old)


def main():
    args = [{f"k{i % 100}": i} for i in range(N)]
    engine = k.KavexEngine()
    ours_bare, ours_tx, ours_kept, ours_cas, ours_cas_kept = best_in_alternation(
        [lambda: bare(engine, args), lambda: transactions(engine, args),
         lambda: transactions_keeping_states(engine, args), lambda: swaps(engine, args),
         lambda: swaps_keeping_states(engine, args)], N)
    print("One-key commits on an engine")
    report("  transaction (with engine.transaction() as tx: tx.update)", ours_tx,
           "bare commit_state(update)", ours_bare, target=1.5)
    report("  the same, the previous state still referenced", ours_kept, "bare commit_state(update)", ours_bare)
    report("  compare_and_swap, no conflict", ours_cas, "bare commit_state(update)", ours_bare, target=1.3)
    report("  the same, the previous state still referenced", ours_cas_kept, "bare commit_state(update)", ours_bare)

    print("Against a plain-Python store that copies a 10k-key dict under a lock")
    initial = {f"key{i}": i for i in range(10_000)}
    engine = k.KavexEngine()
    engine.commit_state(k.State(data=initial))
    store = LockedDictStore(initial)
    n = 1_000
    small = args[:n]
    ours, peer_tx, peer_commit = best_in_alternation(
        [lambda: transactions(engine, small), lambda: transactions(store, small),
         lambda: [store.commit(a) for a in small]], n, rounds=5)
    report("  one-key transaction, 10k-key state (lower is better)", ours, "store.commit", peer_commit,
           target=1 / 50)
    report("  the same, against the store's own transaction", ours, "its transaction", peer_tx)

    collector_rows()
    commit_cost_with_a_backlog()


def commit_cost_with_a_backlog():
    """One-message transactions on an engine whose outbox holds 80k or more
    undelivered messages, against the same on an engine whose outbox is empty
    when each run starts: handing a message over must not cost in proportion
    to what waits."""
    n = 2_000
    msg = k.OutboxMsg("t", 1)

    def commits(engine):
        for i in range(n):
            with engine.transaction() as tx:
                tx.update(data={"k": i})
                tx.outbox.add(msg)

    backlog = k.KavexEngine()
    with backlog.transaction() as tx:
        for _ in range(80_000):
            tx.outbox.add(msg)
    empty = k.KavexEngine()
    empty.attach_worker(lambda m: None)
    best_backlog = best_empty = float("inf")
    for _ in range(15):
        empty.process_outbox()  # delivered outside the timing
        best_empty = min(best_empty, best_per_op(lambda: commits(empty), n, repeat=1))
        best_backlog = min(best_backlog, best_per_op(lambda: commits(backlog), n, repeat=1))
    print("Outbox backlog")
    report("  one-message transaction, 80k+ messages queued", best_backlog, "none queued", best_empty, target=3)


if __name__ == "__main__":
    main()
