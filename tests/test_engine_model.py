"""A state machine commits to one engine through transactions and
compare_and_swap, one or several keys at a time, while random older states
are kept or dropped. A commit may turn the engine's state object into its
successor when nothing else holds it; no kept state may ever change, and the
current one must match a plain-dict model."""

import gc
from copy import deepcopy

from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import kavex_core as k

keys = st.text(alphabet="abcd", min_size=1, max_size=2)
values = st.one_of(st.integers(), st.text(max_size=2), st.dictionaries(keys, st.integers(), max_size=2))
writes = st.dictionaries(keys, values, min_size=1, max_size=3)


def snapshot(state):
    # Copies, so that a collection that wrongly cleared a stored dict shows.
    return deepcopy((state.version, state.data.to_dict(), state.heavy.to_dict()))


class EngineLineage(RuleBasedStateMachine):
    @initialize(data=st.dictionaries(keys, values, max_size=20))
    def start(self, data):
        self.engine = k.KavexEngine()
        self.engine.commit_state(k.State(data=data))
        self.model = (1, deepcopy(data), {})
        self.kept = []  # (state, its snapshot when kept)

    def expect(self, zone, changes):
        version, data, heavy = self.model
        if zone == "data":
            data = {**data, **changes}
        else:
            heavy = {**heavy, **changes}
        self.model = (version + 1, data, heavy)

    @rule(zone=st.sampled_from(["data", "heavy"]), changes=writes, swap=st.booleans())
    def commit(self, zone, changes, swap):
        if swap:
            self.engine.compare_and_swap(self.engine.state.version, **{zone: changes})
        else:
            with self.engine.transaction() as tx:
                tx.update(**{zone: changes})
        self.expect(zone, deepcopy(changes))

    @rule()
    def keep_current(self):
        state = self.engine.state
        self.kept.append((state, snapshot(state)))

    @precondition(lambda self: self.kept)
    @rule(pick=st.integers(min_value=0))
    def drop_kept(self, pick):
        del self.kept[pick % len(self.kept)]

    @rule()
    def collect(self):
        # Versions share map nodes: a collection must free nothing they hold.
        gc.collect()

    @invariant()
    def current_matches_and_kept_states_never_change(self):
        assert snapshot(self.engine.state) == self.model
        for state, then in self.kept:
            assert snapshot(state) == then


TestEngineLineage = EngineLineage.TestCase
TestEngineLineage.settings = settings(max_examples=80, stateful_step_count=30, deadline=None)
