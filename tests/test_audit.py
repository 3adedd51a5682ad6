"""Audit levels, thresholds and warnings, the recipe record and the log."""

import sys
import warnings

import pytest

import kavex_core as k

Level = k.AuditLevel


def fail_outcomes(system, key, times):
    """The exception type raised by each of `times` failures (None: none)."""
    outcomes = []
    for _ in range(times):
        try:
            system.log_fail(key)
        except RuntimeError as err:
            outcomes.append(type(err))
        else:
            outcomes.append(None)
    return outcomes


@pytest.mark.parametrize(
    "recipe, outcomes",
    [
        (None, [None, None, None, k.AuditBlockError, k.AuditBlockError]),
        (k.AuditRecipe(Level.Block, threshold_max=0), [k.AuditBlockError, k.AuditBlockError]),
        (k.AuditRecipe(Level.Stop), [k.AuditStopError, k.AuditStopError]),
        (k.AuditRecipe(Level.Abort), [k.AuditAbortError, k.AuditAbortError]),
        (k.AuditRecipe(Level.Count, threshold_max=0), [None] * 6),
    ],
    ids=["default-block", "block-at-zero", "stop", "abort", "count"],
)
def test_levels_decide_each_failure(recipe, outcomes):
    system = k.AuditSystem(recipe)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no level here may warn
        assert fail_outcomes(system, "k", len(outcomes)) == outcomes
    # A raise never undoes the count or the log entry before it.
    assert system.get_count("k") == len(outcomes)
    assert [e.message for e in system.get_logs()] == [f"Fail #{i}" for i in range(1, len(outcomes) + 1)]


@pytest.mark.parametrize(
    "level, message",
    [
        (Level.Stop, "Audit Stop: p1 triggered immediate halt"),
        (Level.Abort, "Audit Abort: p1 operation cancelled"),
        (Level.Block, "Audit Blocked: p1 exceeded threshold 0"),
    ],
)
def test_error_messages(level, message):
    system = k.AuditSystem(k.AuditRecipe(level, threshold_max=0))
    with pytest.raises(RuntimeError) as info:
        system.log_fail("p1")
    assert info.value.args == (message,)


def test_warnings_approach_the_threshold():
    system = k.AuditSystem(k.AuditRecipe(Level.Block, threshold_max=3, threshold_min=2))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fail_outcomes(system, "k", 3)
        with pytest.raises(k.AuditBlockError):
            system.log_fail("k")
    assert [(w.category, str(w.message)) for w in caught] == [
        (k.AuditWarning, "WARNING: Approaching threshold (2/3)"),
        (k.AuditWarning, "WARNING: Approaching threshold (3/3)"),
    ]
    assert [e.message for e in system.get_logs()] == [
        "Fail #1", "Fail #2", "WARN: Approaching threshold (2/3)",
        "Fail #3", "WARN: Approaching threshold (3/3)", "Fail #4",
    ]


@pytest.mark.parametrize("threshold_min", [0, 4])
def test_no_warning_without_a_reachable_minimum(threshold_min):
    system = k.AuditSystem(k.AuditRecipe(Level.Block, threshold_max=3, threshold_min=threshold_min))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert fail_outcomes(system, "k", 4) == [None, None, None, k.AuditBlockError]


def test_warning_turned_into_an_error_propagates_without_its_log_entry():
    system = k.AuditSystem(k.AuditRecipe(Level.Block, threshold_max=3, threshold_min=1))
    with warnings.catch_warnings():
        warnings.simplefilter("error", k.AuditWarning)
        with pytest.raises(k.AuditWarning, match=r"^WARNING: Approaching threshold \(1/3\)$"):
            system.log_fail("k")
    assert system.get_count("k") == 1
    assert [e.message for e in system.get_logs()] == ["Fail #1"]


def test_warning_handler_may_use_the_same_system():
    system = k.AuditSystem(k.AuditRecipe(Level.Block, threshold_max=9, threshold_min=1))
    seen = []

    def handler(message, *args, **kwargs):
        seen.append(system.get_count("k"))
        system.log("k", "inside handler")
        if len(seen) == 1:
            system.log_fail("k")  # a second warning, issued from inside the first

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = handler
        system.log_fail("k")
    assert seen == [1, 2]
    assert [e.message for e in system.get_logs()] == [
        "Fail #1", "inside handler", "Fail #2", "inside handler",
        "WARN: Approaching threshold (2/9)", "WARN: Approaching threshold (1/9)",
    ]


@pytest.mark.parametrize("reset, count_after", [(True, 0), (False, 2)])
def test_success_logs_and_resets_if_configured(reset, count_after):
    system = k.AuditSystem(k.AuditRecipe(Level.Count, reset_on_success=reset))
    system.log_fail("k")
    system.log_fail("k")
    system.log_success("k")
    assert system.get_count("k") == count_after
    assert system.get_logs()[-1].message == "Success"
    assert system.get_count_all() == 3


def test_count_all_counts_every_append_even_when_overwritten():
    system = k.AuditSystem(capacity=3)
    system.log_fail("a")
    system.log_success("a")
    for message in "wxyz":
        system.log("b", message)
    assert system.get_count_all() == 6
    assert system.ring_buffer_len == 3
    assert [(e.key, e.message) for e in system.get_logs()] == [("b", "x"), ("b", "y"), ("b", "z")]


@pytest.mark.parametrize("capacity, held", [(1, ["z"]), (4, ["w", "x", "y", "z"]), (9, ["w", "x", "y", "z"])])
def test_log_keeps_the_newest_entries_oldest_first(capacity, held):
    system = k.AuditSystem(capacity=capacity)
    for message in "wxyz":
        system.log("k", message)
    logs = system.get_logs()
    assert [e.message for e in logs] == held
    stamps = [e.timestamp for e in logs]
    assert stamps == sorted(stamps)


def test_zero_capacity_counts_without_keeping():
    system = k.AuditSystem(k.AuditRecipe(Level.Count), capacity=0)
    system.log_fail("k")
    system.log("k", "m")
    assert system.get_logs() == [] and system.ring_buffer_len == 0
    assert system.get_count_all() == 2 and system.get_count("k") == 1


def test_entries_are_copies_with_a_plain_text_form():
    system = k.AuditSystem(capacity=1)
    system.log("key", "first")
    entry = system.get_logs()[0]
    system.log("key", "second")
    assert entry.message == "first"
    stamp = entry.timestamp
    text = str(int(stamp)) if stamp.is_integer() else repr(stamp)
    assert str(entry) == f"[{text}] key: first"
    assert repr(entry).startswith("<kavex_core.AuditLogEntry object at ")
    with pytest.raises(AttributeError):
        entry.message = "changed"


def test_recipe_is_copied_at_construction():
    recipe = k.AuditRecipe(threshold_max=1)
    system = k.AuditSystem(recipe)
    recipe.threshold_max = 100
    recipe.level = Level.Count
    system.log_fail("k")
    with pytest.raises(k.AuditBlockError, match="threshold 1$"):
        system.log_fail("k")


def test_recipe_fields():
    recipe = k.AuditRecipe()
    assert (recipe.level, recipe.threshold_max, recipe.threshold_min, recipe.reset_on_success) == (
        Level.Block, 3, 0, True)
    recipe.level = Level.Stop
    recipe.threshold_max = 2**32 - 1
    recipe.reset_on_success = False
    assert recipe.level == Level.Stop and recipe.level is not Level.Stop
    assert recipe.threshold_max == 2**32 - 1 and recipe.reset_on_success is False
    assert k.AuditRecipe(level=None).level == Level.Block


@pytest.mark.parametrize(
    "field, value, error",
    [
        ("threshold_max", -1, OverflowError),
        ("threshold_min", 2**32, OverflowError),
        ("threshold_max", "3", TypeError),
        ("threshold_min", None, TypeError),
        ("reset_on_success", 1, TypeError),
        ("level", 2, TypeError),
    ],
)
def test_recipe_type_rules(field, value, error):
    with pytest.raises(error, match=f"^argument '{field}': "):
        k.AuditRecipe(**{field: value})
    recipe = k.AuditRecipe()
    with pytest.raises(error, match=f"^argument '{field}': "):
        setattr(recipe, field, value)


def test_recipe_refuses_none_level_and_deletion():
    recipe = k.AuditRecipe()
    with pytest.raises(TypeError):
        recipe.level = None
    for field in ("level", "threshold_max", "threshold_min", "reset_on_success"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(recipe, field)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: k.AuditSystem("recipe"), TypeError),
        (lambda: k.AuditSystem(capacity=-1), OverflowError),
        (lambda: k.AuditSystem(capacity=None), TypeError),
        (lambda: k.AuditSystem(capacity=2**63), MemoryError),
        (lambda: k.AuditSystem().log_fail(1), TypeError),
        (lambda: k.AuditSystem().log("k", b"m"), TypeError),
        (lambda: k.AuditLogEntry(), TypeError),
        (lambda: k.AuditLevel(), TypeError),
    ],
)
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_a_system_too_large_to_build_is_freed():
    # The policy is built inside the new object: a failed build frees the
    # object, and with it its reference to the class.
    def build():
        try:
            k.AuditSystem(capacity=2**62)
        except MemoryError:
            return True
        return False

    held = sys.getrefcount(k.AuditSystem)
    assert all(build() for _ in range(50))
    now = sys.getrefcount(k.AuditSystem)
    assert now == held


def test_key_without_utf8_form_changes_nothing():
    system = k.AuditSystem()
    with pytest.raises(UnicodeEncodeError):
        system.log_fail("\udc80")
    assert system.get_count_all() == 0


def test_level_enumeration():
    assert Level.Block == 2 and Level.Stop != 1 and Level.Count == Level.Count
    assert int(Level.Count) == 3 and repr(Level.Abort) == "AuditLevel.Abort" == str(Level.Abort)
    assert Level.Stop != "Stop"
    with pytest.raises(TypeError):
        Level.Stop < Level.Abort
    with pytest.raises(TypeError):
        hash(Level.Stop)
    assert Level.__doc__.startswith("Audit Level per MIGRATION_AUDIT.md\n- S (Stop)")


