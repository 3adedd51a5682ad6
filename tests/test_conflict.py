"""ConflictManager and RetryDecision."""

import inspect

import pytest

import kavex_core as k


# The backoff ranges, the exponent cap and the saturation are the conflict
# counters' own table; these rows show the binding passes the arguments and
# the decisions through.
def test_backoff_grows_then_escalates_to_the_priority_holder():
    m = k.ConflictManager()
    d = m.report_conflict("p")
    assert d.should_retry and 1 <= d.wait_ms <= 2
    for n in range(2, 6):
        assert m.report_conflict("p").should_retry and m.get_failure_count("p") == n
    assert not m.is_blocked()
    d = m.report_conflict("p")  # the sixth conflict: "p" takes the slot
    assert (d.should_retry, d.wait_ms) == (True, 1)
    assert m.get_failure_count("p") == 5
    assert (m.is_blocked(), m.is_blocked("p"), m.is_blocked("q")) == (True, False, True)

    d = m.report_conflict("q")
    assert (d.should_retry, d.wait_ms) == (True, 50) and m.get_failure_count("q") == 0
    m.report_success("q")
    assert m.is_blocked("q")
    m.report_success("p")
    assert not m.is_blocked() and m.get_failure_count("p") == 0
    m.report_success("never seen")


def test_constructor_arguments_reach_the_backoff():
    m = k.ConflictManager(max_retries=20, base_backoff_ms=1)
    waits = [m.report_conflict("p").wait_ms for _ in range(12)]
    assert not m.is_blocked() and 819 <= waits[-1] <= 1228  # 2**10 ms, give or take a fifth
    m = k.ConflictManager(max_retries=3, base_backoff_ms=2**64 - 1)
    # 0.8x of the largest value, or the saturated largest value itself.
    assert 0.8 * (2**64 - 1) * 0.999 <= m.report_conflict("p").wait_ms <= 2**64 - 1


def test_zero_retries_escalates_at_once():
    m = k.ConflictManager(max_retries=0)
    assert m.report_conflict("p").wait_ms == 1
    assert m.is_blocked() and not m.is_blocked("p")


@pytest.mark.parametrize(
    "kwargs, exc",
    [({"max_retries": None}, TypeError), ({"max_retries": 2**32}, OverflowError),
     ({"base_backoff_ms": -1}, OverflowError), ({"base_backoff_ms": 1.0}, TypeError)],
)
def test_constructor_conversions(kwargs, exc):
    with pytest.raises(exc):
        k.ConflictManager(**kwargs)


def test_keys_must_be_text():
    m = k.ConflictManager()
    with pytest.raises(TypeError, match="argument 'key'"):
        m.report_conflict(1)
    with pytest.raises(TypeError, match="argument 'requester'"):
        m.is_blocked(1)


def test_decision_surface():
    d = k.ConflictManager(max_retries=0).report_conflict("p")
    assert repr(d) == "RetryDecision(retry=true, wait=1ms)"
    with pytest.raises(AttributeError):
        d.wait_ms = 3
    with pytest.raises(TypeError, match="No constructor defined for RetryDecision"):
        k.RetryDecision()
    assert str(inspect.signature(k.ConflictManager)) == "(max_retries=5, base_backoff_ms=2)"
    assert k.ConflictManager.__doc__ == "Manages conflict resolution policies (Backoff, Priority)"
