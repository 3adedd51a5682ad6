"""MemoryRegistry against real POSIX shared-memory segments and real
processes. Every test runs in a fresh working directory (the registry file
lives there) and removes every segment it created."""

import inspect
import itertools
import json
import os
import random
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import needs_plain_build, rss_bytes
from kavex_core import shm

Registry = shm.MemoryRegistry
FILE = ".kavex_memory_registry.jsonl"
CLEANED = "[KavexCore] Cleaned {} zombie segments.\n"
# The id of no process: above the kernel's largest (pid_max is at most 2**22),
# so it cannot be reused by a process that this suite starts meanwhile.
DEAD_PID = 4_000_000_000


def line(name, pid, session="s", size=1, ts=0.0):
    """A record in the written form."""
    return json.dumps({"name": name, "pid": pid, "session": session, "size": size, "ts": ts},
                      separators=(",", ":"), ensure_ascii=False) + "\n"


def read():
    with open(FILE, encoding="utf-8", errors="surrogateescape", newline="") as f:
        return f.read()


def write(content, mode="w"):
    with open(FILE, mode + ("b" if isinstance(content, bytes) else ""),
              **({} if isinstance(content, bytes) else {"encoding": "utf-8", "newline": ""})) as f:
        f.write(content)


def exists(name):
    return os.path.exists("/dev/shm" + name)


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


_counter = itertools.count()


@pytest.fixture
def segment():
    """Creates named segments of a given size; removes what is left at the end."""
    made = []

    def make(size=4096):
        name = f"/kavex-test-{os.getpid()}-{next(_counter)}"
        fd = os.open("/dev/shm" + name, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        os.ftruncate(fd, size)
        os.close(fd)
        made.append(name)
        return name

    yield make
    for name in made:
        if exists(name):
            os.unlink("/dev/shm" + name)


@pytest.fixture
def live_pid():
    """The id of a child process that runs for the whole test."""
    child = subprocess.Popen(["sleep", "60"])
    yield child.pid
    child.kill()
    child.wait()


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, **kwargs)


# ---------------------------------------------------------------------------
# Logging


def test_no_file_no_output_then_the_first_log_creates_one_line(workdir, capsys):
    reg = Registry("sess")
    assert os.listdir(workdir) == []
    reg.scan_zombies()
    assert os.listdir(workdir) == []
    umask = os.umask(0o022)
    try:
        reg.log_allocation("/seg", 2**64 - 1)
    finally:
        os.umask(umask)
    assert read() == line("/seg", os.getpid(), "sess", 2**64 - 1)
    assert stat.S_IMODE(os.stat(FILE).st_mode) == 0o644
    assert capsys.readouterr() == ("", "")


def test_every_log_appends_a_line_and_nothing_is_truncated():
    write("foreign line\n")
    reg = Registry("s")
    reg.log_allocation("/a", 1)
    reg.log_allocation("/a", 2)
    reg.log_allocation("/é\"\n", 0)
    pid = os.getpid()
    assert read() == "foreign line\n" + line("/a", pid, size=1) + line("/a", pid, size=2) + line("/é\"\n", pid, size=0)


@pytest.mark.parametrize("make", ["directory", "fifo", "link to a file", "dangling link"])
def test_a_registry_path_that_is_not_a_regular_file(make, segment, capsys):
    # A link planted at the path leads to a file holding a zombie's record:
    # neither is touched, and a link is never created through.
    zombie = segment()
    victim = line(zombie, DEAD_PID)
    write(victim)
    os.rename(FILE, "victim")
    if make == "directory":
        os.mkdir(FILE)
    elif make == "fifo":
        os.mkfifo(FILE)
    else:
        os.symlink("victim" if make == "link to a file" else "missing", FILE)
    reg = Registry("s")  # the scan neither blocks nor fails
    with pytest.raises(OSError) as info:
        reg.log_allocation("/a", 1)
    assert f"the registry file '{FILE}' is not a regular file" in str(info.value)
    reg.scan_zombies()
    assert capsys.readouterr().out == ""
    assert exists(zombie)
    with open("victim") as f:
        assert f.read() == victim
    assert sorted(os.listdir()) == sorted([FILE, "victim"])


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write any file")
def test_a_file_that_cannot_be_opened_raises_and_keeps_its_content(segment, capsys):
    write("kept\n")
    os.chmod(FILE, 0o444)
    reg = Registry("s")
    name = segment()
    with pytest.raises(PermissionError) as info:
        reg.log_allocation(name, 1)
    assert info.value.filename == FILE
    assert read() == "kept\n"
    reg.cleanup()  # the name was recorded before the file was tried
    assert not exists(name)
    assert capsys.readouterr().out == ""


def test_a_record_longer_than_a_registry_line_is_refused():
    # A scan would stop examining at such a line, leaving every later zombie.
    reg = Registry("s")
    reg.log_allocation("/a", 1)
    with pytest.raises(ValueError, match="line limit of 65536 bytes"):
        reg.log_allocation("/" + "x" * (64 << 10), 1)
    assert read() == line("/a", os.getpid())


# ---------------------------------------------------------------------------
# The zombie scan


def test_scan_removes_exactly_the_dead_processes_segments(segment, live_pid, capsys):
    # A child process logs two segments and exits without cleaning up.
    a, b, live, mine = segment(), segment(), segment(), segment()
    child = run_python(f"""
        from kavex_core import shm
        r = shm.MemoryRegistry("child")
        r.log_allocation({a!r}, 10)
        r.log_allocation({b!r}, 20)
        import os; print(os.getpid())
    """)
    assert child.returncode == 0, child.stderr
    dead = int(child.stdout)
    write("\n   \nnot json\n" + line(live, live_pid, size=3, ts=7.5) + "\r\n"
          '{"ts":5,"extra":[1],"size":4,"session":"s","pid":%d,"name":"/gone-mine"}\n' % os.getpid(), "a")
    before = read()

    reg = Registry("parent")
    reg.log_allocation(mine, 5)

    assert capsys.readouterr().out == CLEANED.format(2)
    assert not exists(a) and not exists(b)
    assert exists(live) and exists(mine)
    assert dead != os.getpid() and f'"pid":{dead}' in before
    assert read() == (line(live, live_pid, size=3, ts=7.5) + line("/gone-mine", os.getpid(), size=4, ts=5.0)
                      + line(mine, os.getpid(), "parent", 5))
    reg.scan_zombies()  # nothing left to remove: silent, file unchanged
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("other_zombie_exists", [False, True])
def test_a_zombie_whose_segment_is_gone_is_dropped_only_with_a_rewrite(
        other_zombie_exists, segment, capsys):
    content = line("/kavex-test-never-created", DEAD_PID) + "junk\n"
    if other_zombie_exists:
        content += line(segment(), DEAD_PID)
    write(content)
    Registry("s").scan_zombies()
    if other_zombie_exists:
        assert read() == ""
        assert capsys.readouterr().out == CLEANED.format(1)
    else:
        assert read() == content
        assert capsys.readouterr().out == ""


@pytest.mark.parametrize("holder", ["this process", "a live process"])
@pytest.mark.parametrize("where", ["before", "after", "after a line that is not UTF-8"])
def test_a_segment_a_live_process_logged_is_never_removed_for_a_dead_ones_record(
        holder, where, segment, live_pid, capsys):
    # A dead process logged the name, and a live one logged it again (having
    # made the segment anew): the segment is the live process's.
    shared, other = segment(), segment()
    live = line(shared, os.getpid() if holder == "this process" else live_pid)
    dead = line(shared, DEAD_PID) + line(other, DEAD_PID)
    content = {"before": live + dead, "after": dead + live, "after a line that is not UTF-8": dead + "\udcff\n" + live}[where]
    write(content.encode("utf-8", "surrogateescape"))
    Registry("s")
    assert capsys.readouterr().out == CLEANED.format(1)
    assert exists(shared) and not exists(other)
    assert read() == (live if where != "after a line that is not UTF-8" else "\udcff\n" + live)


def test_scan_zombies_reports_each_scan(segment, capsys):
    reg = Registry("s")
    for count in (3, 1):
        write("".join(line(segment(), DEAD_PID) for _ in range(count)), "a")
        reg.scan_zombies()
        assert capsys.readouterr().out == CLEANED.format(count)
    assert read() == ""


class _ReenteringStdout:
    """A sys.stdout whose write logs through the registry, scans again, or
    fails."""

    def __init__(self, registry, fail):
        self.registry, self.fail, self.texts = registry, fail, []

    def write(self, text):
        self.texts.append(text)
        self.registry.log_allocation("/from-write", len(self.texts))
        self.registry.scan_zombies()
        if self.fail:
            raise OSError("stdout is gone")

    def flush(self):
        pass


@pytest.mark.parametrize("fail", [False, True])
def test_the_report_line_may_reenter_or_fail(fail, segment):
    reg = Registry("s")
    out = _ReenteringStdout(reg, fail)
    write(line(segment(), DEAD_PID) + line(segment(), DEAD_PID))
    saved, sys.stdout = sys.stdout, out
    try:
        assert reg.scan_zombies() is None
    finally:
        sys.stdout = saved
    assert "".join(out.texts) == CLEANED.format(2)
    assert read() == line("/from-write", os.getpid(), size=1)


def test_a_name_holding_nul_never_removes_a_segment(segment, capsys):
    victim = segment()
    write(line(victim + "\0tail", DEAD_PID) + line(victim[:-1] + "\0", DEAD_PID))
    reg = Registry("s")
    reg.log_allocation(victim + "\0x", 1)
    reg.cleanup()
    assert exists(victim)
    assert capsys.readouterr().out == ""


def test_the_rewrite_keeps_the_files_permissions(segment):
    write(line(segment(), DEAD_PID))
    os.chmod(FILE, 0o640)
    Registry("s")
    assert read() == ""
    assert stat.S_IMODE(os.stat(FILE).st_mode) == 0o640
    assert sorted(os.listdir(".")) == [FILE, FILE + ".lock"]  # no temporary file left


@pytest.mark.skipif(os.geteuid() != 0, reason="giving the file to another user needs root")
def test_the_rewrite_keeps_the_files_owner(segment):
    # A scan by another user must not lock the owner out of its own file.
    write(line(segment(), DEAD_PID))
    os.chown(FILE, 65534, 65534)
    Registry("s")
    assert read() == ""
    assert (os.stat(FILE).st_uid, os.stat(FILE).st_gid) == (65534, 65534)


def _bad_inputs():
    rng = random.Random(7)
    return {
        "random bytes": bytes(rng.randrange(256) for _ in range(20000)),
        "invalid utf-8": b'{"name":"\xff\xfe","pid":1,"session":"s","size":1,"ts":0}\n\xc0\xaf\n',
        "huge line": b'{"pad":"' + b"x" * (8 << 20) + b'"}\n' + b"[" * 200000 + b"\n",
        "wrong types": "\n".join(json.dumps(v) for v in [
            {"name": 1, "pid": 1, "session": "s", "size": 1, "ts": 0},
            {"name": "a", "pid": -1, "session": "s", "size": 1, "ts": 0},
            {"name": "a", "pid": 2**32, "session": "s", "size": 1, "ts": 0},
            {"name": "a", "pid": 1, "session": "s", "size": 2**64, "ts": 0},
            {"name": "a", "pid": 1, "session": "s", "size": 1, "ts": "0"},
            {"name": "a", "pid": 1.0, "session": "s", "size": 1, "ts": 0},
            ["a", 1, "s", 1], None, 1e308, "text", {"name": None},
        ]).encode() + b'\n{"name":"a","name":"b","pid":1,"session":"s","size":1,"ts":0}\n',
        "nul and control bytes": b"\0\0\x01{}\x7f\n\r\r\n",
        # Read in well under a second; checking each key against all before it
        # held the file lock for a quarter of an hour.
        "a million distinct keys": b"{" + b",".join(b'"k%d":0' % i for i in range(1_000_000)) + b"}\n",
    }


BAD_INPUTS = _bad_inputs()


@pytest.mark.timeout(60, method="thread")  # a stall is in native code, where no signal lands
@pytest.mark.parametrize("junk", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_bad_input_never_breaks_a_scan(junk, segment, capsys):
    # A zombie before the junk forces a rewrite; a live record after it must
    # survive, as a record or among the unexamined lines kept as they were.
    zombie = segment()
    mine = line("/mine", os.getpid())
    write(line(zombie, DEAD_PID).encode() + junk + b"\n" + mine.encode())
    Registry("s")
    assert capsys.readouterr().out == CLEANED.format(1)
    assert not exists(zombie)
    assert read().endswith(mine)


# ---------------------------------------------------------------------------
# cleanup


def test_cleanup_removes_what_this_registry_logged_and_keeps_the_file(segment, capsys):
    a, b, other = segment(), segment(), segment()
    reg = Registry("s")
    reg.cleanup()  # nothing logged: nothing happens
    reg.log_allocation(a, 1)
    reg.log_allocation(b, 2)
    reg.log_allocation("/kavex-test-never-created", 3)
    before = read()
    reg.cleanup()
    reg.cleanup()
    assert not exists(a) and not exists(b) and exists(other)
    assert read() == before
    assert capsys.readouterr() == ("", "")


# ---------------------------------------------------------------------------
# Processes and threads


def test_appends_from_four_processes_survive_a_fifth_scanning(segment, workdir):
    # The scanner keeps adding zombie records with real segments, so nearly
    # every one of its scans rewrites the file while the others append.
    appender = """
        import os, sys, time
        from kavex_core import shm
        r = shm.MemoryRegistry("app%s")
        for j in range(500):
            r.log_allocation(f"/kv-%s-{j}", j)
        open("done%s", "w").close()
        while not os.path.exists("stop"):  # stay alive: records of live processes must survive
            time.sleep(0.01)
    """
    scanner = f"""
        import json, os
        from kavex_core import shm
        r = shm.MemoryRegistry("scan")
        n = 0
        # Each appender scans once as it starts and may clean one of these
        # records first: nine rounds leave at least five cleaned here.
        while not os.path.exists("stop") or n < 9:
            name = "/kavex-test-{os.getpid()}-scan-%d" % n
            fd = os.open("/dev/shm" + name, os.O_RDWR | os.O_CREAT, 0o600)
            os.ftruncate(fd, 4096)
            os.close(fd)
            record = {{"name": name, "pid": {DEAD_PID}, "session": "z", "size": 1, "ts": 0.0}}
            with open({FILE!r}, "a") as f:  # only this process rewrites: its own append is never raced
                f.write(json.dumps(record, separators=(",", ":")) + "\\n")
            r.scan_zombies()
            n += 1
    """
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(appender % (i, i, i))]) for i in range(4)]
    scan = subprocess.Popen([sys.executable, "-c", textwrap.dedent(scanner)], stdout=subprocess.PIPE, text=True)
    try:
        start = time.monotonic()
        while not all(os.path.exists(f"done{i}") for i in range(4)) and time.monotonic() - start < 60:
            time.sleep(0.02)
        open("stop", "w").close()
        out, _ = scan.communicate(timeout=60)
        assert [p.wait(timeout=60) for p in procs] == [0] * 4
    finally:
        open("stop", "w").close()
        for p in procs + [scan]:
            p.kill()
            p.wait()
        for name in os.listdir("/dev/shm"):
            if name.startswith(f"kavex-test-{os.getpid()}-scan-"):
                os.unlink("/dev/shm/" + name)
    assert scan.returncode == 0
    assert out.count("[KavexCore] Cleaned") >= 5
    records = [json.loads(x) for x in read().splitlines()]
    found = [(r["name"], r["session"], r["size"]) for r in records if r["session"].startswith("app")]
    assert sorted(found) == sorted((f"/kv-{i}-{j}", f"app{i}", j) for i in range(4) for j in range(500))


def test_threads_logging_cleaning_and_scanning_at_once(segment):
    reg = Registry("s")
    names = [segment() for _ in range(4)]
    errors = []

    def log(t):
        try:
            for i in range(300):
                reg.log_allocation(f"/t{t}-{i}", i)
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def churn():
        try:
            for name in names:
                write(line(name, DEAD_PID), "a")
                reg.scan_zombies()
                reg.cleanup()
        except BaseException as exc:  # pragma: no cover
            errors.append(exc)

    threads = [threading.Thread(target=log, args=(t,)) for t in range(3)] + [threading.Thread(target=churn)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    logged = {json.loads(x)["name"] for x in read().splitlines() if json.loads(x)["pid"] == os.getpid()}
    assert logged == {f"/t{t}-{i}" for t in range(3) for i in range(300)}
    assert not any(exists(n) for n in names)


# ---------------------------------------------------------------------------
# Waiting for another process


HOLDER = """
    import fcntl, os, select, sys
    # Takes the registry's locks, says so, and keeps them until told or for
    # ten seconds at most.
    fds = [os.open(path, os.O_RDONLY | os.O_CREAT, 0o666) for path in (%r, %r)]
    for fd in fds:
        fcntl.flock(fd, fcntl.LOCK_EX)
    print("held", flush=True)
    select.select([sys.stdin], [], [], 10)
"""

def wait_for_a_waiter():
    """Returns once a thread of this process waits for a file lock (the
    request shows in /proc/locks)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open("/proc/locks") as f:
            if any("->" in entry and f" {os.getpid()} " in entry for entry in f):
                return
        time.sleep(0.005)
    raise AssertionError("no thread waits for a lock")


def hold_locks():
    """A process holding both of the registry's locks until its stdin closes."""
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER % (FILE, FILE + ".lock"))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    return holder


def test_waiting_for_another_processs_lock_releases_the_interpreter():
    reg = Registry("s")
    holder = hold_locks()
    try:
        waiter = threading.Thread(target=reg.log_allocation, args=("/waited", 1))
        waiter.start()
        wait_for_a_waiter()  # Python code running while the other thread waits
        assert waiter.is_alive() and read() == ""
    finally:
        holder.stdin.close()
        holder.wait()
    waiter.join(timeout=10)
    assert not waiter.is_alive()
    assert read() == line("/waited", os.getpid())


def test_a_fork_while_a_thread_waits_for_the_lock_returns_at_once():
    # The holder lets go after ten seconds: a fork that waited for it takes
    # that long instead of hanging.
    result = run_python("import os, time\n" + inspect.getsource(wait_for_a_waiter) + textwrap.dedent(f"""
        import os, subprocess, sys, threading, time, warnings
        from kavex_core import shm
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        reg = shm.MemoryRegistry("s")
        holder = subprocess.Popen([sys.executable, "-c", {textwrap.dedent(HOLDER % (FILE, FILE + ".lock"))!r}],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "held\\n"
        waiter = threading.Thread(target=reg.log_allocation, args=("/waited", 1))
        waiter.start()
        wait_for_a_waiter()
        start = time.monotonic()
        child = os.fork()
        if child == 0:
            os._exit(0)
        took = time.monotonic() - start
        os.waitpid(child, 0)
        holder.stdin.close()
        holder.wait()
        waiter.join()
        print(took)
    """))
    assert result.returncode == 0, result.stderr
    assert float(result.stdout) < 2.0
    assert json.loads(read())["name"] == "/waited"


@needs_plain_build
def test_a_huge_line_is_kept_unread_and_costs_no_memory(segment):
    zombie, after = segment(), segment()
    kept = b"x" * (64 << 20) + b"\n" + line(after, DEAD_PID).encode()
    write(line(zombie, DEAD_PID).encode() + kept)
    result = run_python("""
        import resource
        from kavex_core import shm
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        shm.MemoryRegistry("s")
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    assert result.returncode == 0, result.stderr
    cleaned, grown_kib = result.stdout.splitlines()
    assert cleaned == CLEANED.format(1).strip()
    assert int(grown_kib) < 16 << 10
    assert not exists(zombie) and exists(after)
    with open(FILE, "rb") as f:
        assert f.read() == kept


# ---------------------------------------------------------------------------
# The class


@pytest.mark.parametrize(
    "call, exc, needle",
    [
        (lambda: Registry(), TypeError, "missing required argument 'session_id'"),
        (lambda: Registry(1), TypeError, "argument 'session_id': expected str, got int"),
        (lambda: Registry(session_id=None), TypeError, "argument 'session_id'"),
        (lambda: Registry("\udc80"), UnicodeEncodeError, ""),
        (lambda: Registry("s", "t"), TypeError, "takes at most 1 argument"),
        (lambda: Registry.__new__(Registry, "s").log_allocation(b"/a", 1), TypeError, "argument 'name'"),
        (lambda: Registry("s").log_allocation("/a"), TypeError, "missing required argument 'size'"),
        (lambda: Registry("s").log_allocation("/a", -1), OverflowError, "argument 'size'"),
        (lambda: Registry("s").log_allocation("/a", 2**64), OverflowError, "argument 'size'"),
        (lambda: Registry("s").log_allocation("/a", 1.0), TypeError, "argument 'size': expected int, got float"),
        (lambda: Registry("s").log_allocation("/a", None), TypeError, "argument 'size'"),
        (lambda: Registry("s").log_allocation(name="\udc80", size=1), UnicodeEncodeError, ""),
        (lambda: Registry("s").scan_zombies(1), TypeError, ""),
        (lambda: Registry("s").cleanup(1), TypeError, ""),
    ],
)
def test_bad_arguments_raise_before_anything_is_done(call, exc, needle, workdir):
    with pytest.raises(exc) as info:
        call()
    assert needle in str(info.value)
    assert os.listdir(workdir) == []


def test_class_surface():
    assert Registry.__name__ == "MemoryRegistry" and Registry.__qualname__ == "MemoryRegistry"
    assert Registry.__module__ == "builtins"
    assert not Registry.__doc__
    assert str(inspect.signature(Registry)) == "(session_id)"
    reg = Registry("s")
    assert str(inspect.signature(reg.log_allocation)) == "(name, size)"
    assert str(inspect.signature(reg.scan_zombies)) == "()"
    assert str(inspect.signature(reg.cleanup)) == "()"
    assert reg.log_allocation("/a", 1) is None and reg.scan_zombies() is None and reg.cleanup() is None
    assert not hasattr(reg, "session_id") and not hasattr(reg, "allocations")
    with pytest.raises(AttributeError):
        reg.session_id = "t"
    with pytest.raises(TypeError):
        type("Sub", (Registry,), {})


@needs_plain_build
def test_repeated_use_leaves_memory_flat(segment, capsys):
    # Large texts make a leak of any one of them per round visible.
    big = "s" * (32 << 10)
    survivor = line("/kavex-test-kept", os.getpid(), big)

    def churn(rounds):
        for _ in range(rounds):
            write(survivor + line(segment(), DEAD_PID, big) + "junk\n")
            reg = Registry(big)  # scans and rewrites
            reg.log_allocation("/kavex-test-leak-" + "x" * 200, 1)
            reg.scan_zombies()
            reg.cleanup()

    churn(30)
    before = rss_bytes()
    churn(150)
    assert rss_bytes() - before < 2 << 20
