"""The module surface: names and their order, exception types, caching."""

import importlib
import importlib.util
import subprocess
import sys

import pytest

import kavex_core
import kavex_shm

# Every attribute kavex_core adds, in the order it adds them.
ATTRIBUTE_ORDER = [
    "SupervisorCore", "SupervisorProxy", "KavexEngine", "Transaction", "OutboxCollector",
    "WriteTimeoutError", "WorkflowEngine", "FSMState", "SignalHub", "SignalReceiver",
    "State", "ProcessContext", "FrozenDict", "OutboxMsg", "MetaLogEntry", "ContextError",
    "ContextGuard", "ConfigLoader", "SchemaViolationError", "AuditSystem", "AuditRecipe",
    "AuditLevel", "AuditLogEntry", "AuditBlockError", "AuditAbortError", "AuditStopError",
    "AuditWarning", "ConflictManager", "RetryDecision", "shm",
]
SHM_ATTRIBUTE_ORDER = ["BufferDescriptor", "MemoryRegistry"]


@pytest.mark.parametrize(
    "module, order",
    [(kavex_core, ATTRIBUTE_ORDER), (kavex_core.shm, SHM_ATTRIBUTE_ORDER)],
    ids=["kavex_core", "shm"],
)
def test_all_lists_exports_in_table_order(module, order):
    assert module.__all__ == order
    for name in module.__all__:
        assert hasattr(module, name), name


def test_shm_module_surface():
    shm = kavex_core.shm
    assert shm.__name__ == "shm"
    assert shm.__doc__ is None
    assert kavex_shm.__all__ == ["BufferDescriptor"]
    assert kavex_shm.__doc__ == "Exposed Python Module"
    assert kavex_shm.BufferDescriptor is shm.BufferDescriptor


def test_shm_is_an_attribute_not_a_submodule():
    from kavex_core import shm

    assert shm is kavex_core.shm
    assert "kavex_core.shm" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("kavex_core.shm")


@pytest.mark.parametrize(
    "name, module, base",
    [
        ("WriteTimeoutError", "kavex_core", TimeoutError),
        ("ContextError", "kavex.structures", Exception),
        ("SchemaViolationError", "kavex.config", Exception),
        ("AuditBlockError", "kavex_core", RuntimeError),
        ("AuditAbortError", "kavex_core", RuntimeError),
        ("AuditStopError", "kavex_core", RuntimeError),
        ("AuditWarning", "kavex_core", UserWarning),
    ],
)
def test_exception_types(name, module, base):
    exc = getattr(kavex_core, name)
    assert exc.__module__ == module
    assert exc.__name__ == name
    assert exc.__bases__ == (base,)
    assert exc.__doc__ is None
    err = exc("message")
    assert str(err) == "message" and err.args == ("message",)


def test_context_error_is_not_a_runtime_error():
    assert not issubclass(kavex_core.ContextError, RuntimeError)
    assert issubclass(kavex_core.AuditWarning, Warning)


@pytest.mark.parametrize("hidden", ["Outbox", "FrozenList", "TrackedList", "InternalFault"])
def test_hidden_classes_are_not_exported(hidden):
    assert not hasattr(kavex_core, hidden)


def test_type_modules():
    assert kavex_core.shm.BufferDescriptor.__module__ == "builtins"
    for name in kavex_core.__all__:
        obj = getattr(kavex_core, name)
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            assert obj.__module__ == "kavex_core", name
            assert obj.__qualname__ == name


@pytest.mark.parametrize("name", ["kavex_core", "kavex_shm"])
def test_reimport_returns_the_cached_module(name, monkeypatch):
    first = importlib.import_module(name)
    monkeypatch.delitem(sys.modules, name)
    again = importlib.import_module(name)
    assert again is first


def test_kavex_shm_can_be_imported_first():
    # kavex_shm takes its class from kavex_core, importing it as needed.
    code = "import kavex_shm, kavex_core; assert kavex_shm.BufferDescriptor is kavex_core.shm.BufferDescriptor"
    subprocess.run([sys.executable, "-c", code], check=True)


# Runs `code` in a new interpreter made with `config` ("legacy" or
# "isolated") and returns the text of the exception it ended with, or None.
SUBINTERPRETERS = """
import sys

def run_in_new_interpreter(config, code):
    if sys.version_info >= (3, 13):
        import _interpreters as interpreters
        interp = interpreters.create(config)
        try:
            failure = interpreters.exec(interp, code)
        finally:
            interpreters.destroy(interp)
        return None if failure is None else f"{failure.type.__name__}: {failure.msg}"
    import _xxsubinterpreters as interpreters
    # Before 3.12 every subinterpreter has the legacy settings.
    interp = interpreters.create(isolated=config == "isolated") if sys.version_info >= (3, 12) else interpreters.create()
    try:
        interpreters.run_string(interp, code)
    except interpreters.RunFailedError as exc:
        return str(exc)
    finally:
        interpreters.destroy(interp)
    return None
"""

# The import must fail with ImportError, and leave no module behind.
REFUSED_IMPORT = """
import sys
try:
    import {name}
except ImportError:
    pass
else:
    raise AssertionError("{name} was loaded")
assert "{name}" not in sys.modules
"""

HAS_SUBINTERPRETERS = importlib.util.find_spec(
    "_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters") is not None


# Only the main interpreter loads the modules, whichever imports first: a
# module built in a subinterpreter would die with it, and a later
# interpreter, possibly at the same address, would be handed its remains.
@pytest.mark.skipif(not HAS_SUBINTERPRETERS, reason="no subinterpreter module")
@pytest.mark.parametrize(
    "config",
    ["legacy", pytest.param("isolated", marks=pytest.mark.skipif(sys.version_info < (3, 12),
                                                                  reason="no isolated interpreters"))],
)
@pytest.mark.parametrize("name", ["kavex_core", "kavex_shm"])
def test_only_the_main_interpreter_loads_the_modules(config, name):
    script = SUBINTERPRETERS + f"""
refused = {REFUSED_IMPORT.format(name=name)!r}
assert run_in_new_interpreter({config!r}, refused) is None  # before the main interpreter
assert run_in_new_interpreter("legacy", refused) is None  # in a later one
import {name}
import kavex_core as k
assert k.State(data={{"a": 1}}).data["a"] == 1
assert run_in_new_interpreter({config!r}, refused) is None  # after the main interpreter
assert run_in_new_interpreter("legacy", refused) is None
assert k.State(data={{"a": 2}}).data["a"] == 2
print("ok")
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "ok\n"), result.stderr
