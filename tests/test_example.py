"""The example application (examples/app.py, `make demo`) runs over every
subsystem; its report's facts are checked here, not its wording."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import daemon_exit_env

APP = Path(__file__).resolve().parent.parent / "examples" / "app.py"


def run_app(*args, cwd):
    return subprocess.run([sys.executable, str(APP), *args], capture_output=True, text=True, timeout=120,
                          cwd=cwd, env=daemon_exit_env())


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("app")
    done = run_app("--json", cwd=cwd)
    assert done.returncode == 0, done.stderr
    assert os.listdir(cwd) == []  # the registry file went to a scratch directory
    return json.loads(done.stdout)


def test_orders_and_the_workflow(report):
    assert "context.domain.orders.required" in report["schema_refused"]
    assert report["orders_accepted"] == ["A-1", "A-2", "A-4"]
    assert report["orders_refused"] == ["A-3"]
    assert report["steps"] == ["plan", "price_next", "price_next", "price_next", "apply_discount",
                               "charge_card", "book_carrier", "ship", "loyalty_bonus"]
    # The async card charge made the machine wait for I/O once.
    assert report["fsm_history"] == ["Pending", "Running", "WaitingIO", "Running", "Complete"]
    assert report["refused_writes"] == ["loyalty_bonus: Illegal Write: 'total'"]
    assert (report["total"], report["discount"], report["paid"]) == (174.0, 8.7, True)
    assert report["summary"] == "3 orders shipped by parcelnet"


def test_nothing_is_lost_between_threads(report):
    committed_steps = len(report["steps"]) - len(report["refused_writes"])
    accepted = len(report["orders_accepted"])
    # 1 to start, the empty model's defaults, each accepted order, each
    # committed step, each parcel packed.
    assert report["version"] == 2 + accepted + committed_steps + report["packed"]
    assert report["messages_delivered"] == 2 * accepted  # received, then shipped
    signals = report["signals_received"]
    assert sorted(s for s in signals if s.startswith("order:")) == ["order:A-1", "order:A-2", "order:A-3",
                                                                    "order:A-4"]
    assert len([s for s in signals if s.startswith("step:")]) == committed_steps
    # Each round both packers write from the same version: exactly one loses.
    assert (report["packed"], report["conflicts"]) == (20, 10)
    assert report["backoff_ms"] > 0


def test_audit_store_and_shared_memory(report):
    audit = report["audit"]
    assert audit["blocked"] == ["swiftpost"]
    assert audit["warnings"] == ["WARNING: Approaching threshold (2/3)", "WARNING: Approaching threshold (3/3)"]
    assert audit["counts"] == {"swiftpost": 4, "parcelnet": 0}  # the success reset parcelnet's count
    assert audit["entries"] == 4 + 2 + 1 + 1  # swiftpost's failures and warnings, parcelnet's failure and success
    assert report["stock"] == {"lamp": 8, "desk": 3, "shelf": 5}
    assert len(report["journal"]) == 3
    assert report["proxy_refused"] == "PURE process cannot write to 'warehouse.dsn'"
    d = report["descriptor"]
    assert report["frame_sum"] == 7 * d["size"] and d["shape"] == [48, 64, 3]
    assert report["segments_cleaned"] == 1 and not report["segment_left"]


def test_the_readable_report(tmp_path):
    done = run_app(cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "20 parcels packed by two threads; 10 conflicts" in done.stdout
    assert "1 segment cleaned" in done.stdout
