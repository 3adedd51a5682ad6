"""An order pipeline on kavex_core: every subsystem in one small service.

Read it from top to bottom; `make demo` runs it and prints a short report,
`python examples/app.py --json` prints the same facts as JSON.

1. Start-up: the context schema is checked with ConfigLoader; a broken one
   is refused with its message.
2. Intake: every order is committed in a transaction on one engine, where a
   pydantic model checks each commit (an order without a quantity is
   refused). A subscriber thread hears the state's signals (a commit's
   signals go out before the model checks it, so the refused order is heard
   too); an outbox worker on a daemon thread delivers the messages that
   commits queue.
3. The workflow (while, if, run) runs the pipeline's processes through
   execute_async. Each process runs in a transaction of its own and sees its
   context through a ContextGuard built from its declared inputs and
   outputs; the card is charged by an async process, and a process writing
   outside its outputs is refused.
4. Booking a carrier is flaky: an AuditSystem counts the failures, warns,
   and blocks the carrier that keeps failing.
5. The warehouse's live connection sits in a SupervisorCore and is read
   through proxies.
6. Two packers share one counter through compare-and-swap and back off on
   conflicts.
7. A camera process shares a frame in shared memory, logs it in the
   MemoryRegistry and is killed; the next scan removes its segment.
"""

import asyncio
import contextlib
import inspect
import io
import json
import mmap
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from types import SimpleNamespace

from pydantic import BaseModel, NonNegativeFloat, NonNegativeInt, PositiveFloat, PositiveInt

import kavex_core as k
from kavex_core import shm

# ---------------------------------------------------------------------------
# 1. The context schema, checked once at start-up

CONTEXT_SCHEMA = """
context:
  global:
    shop: {type: str}
    currency: {type: str, required: false, default: EUR}
  domain:
    orders: {type: dict}
    order_ids: {type: list}
    total: {type: float, required: false, default: 0.0}
"""

BROKEN_SCHEMA = """
context:
  domain:
    orders: {type: dict, required: maybe}
"""


def check_schemas():
    k.ConfigLoader.load_from_string(CONTEXT_SCHEMA)  # valid: returns None
    try:
        k.ConfigLoader.load_from_string(BROKEN_SCHEMA)
    except k.SchemaViolationError as err:
        return str(err)
    raise AssertionError("the broken schema was accepted")


# ---------------------------------------------------------------------------
# 2. The data zone's model: the engine validates every commit with it


class Order(BaseModel):
    sku: str
    qty: PositiveInt
    unit_price: PositiveFloat


class Pipeline(BaseModel):
    orders: dict[str, Order] = {}
    order_ids: list[str] = []
    priced: NonNegativeInt = 0
    invoice: dict[str, NonNegativeFloat] = {}
    total: NonNegativeFloat = 0.0
    discount: NonNegativeFloat = 0.0
    paid: bool = False
    carrier: str = ""
    shipped: list[str] = []
    packed: NonNegativeInt = 0


INCOMING = [
    ("A-1", "lamp", 2, 24.5),
    ("A-2", "desk", 1, 89.0),
    ("A-3", "chair", 0, 45.0),  # no quantity: the model refuses this commit
    ("A-4", "shelf", 3, 12.0),
]


def take_order(engine, order_id, sku, qty, unit_price):
    with engine.transaction(write_timeout_ms=1000) as tx:
        orders = dict(engine.state.data.get("orders") or {})
        orders[order_id] = {"sku": sku, "qty": qty, "unit_price": unit_price}
        tx.update(data={"orders": orders}, signal={"order": order_id})
        tx.outbox.add(k.OutboxMsg("order.received", {"id": order_id}))


class OutboxWorker:
    """Delivers the engine's outbox from a daemon thread whenever woken."""

    def __init__(self, engine):
        self.engine = engine
        self.delivered = []
        self.wake = threading.Event()
        self.stopping = False
        engine.attach_worker(self.deliver)
        self.thread = threading.Thread(target=self.loop, name="outbox", daemon=True)
        self.thread.start()

    def deliver(self, msg):
        self.delivered.append((msg.topic, msg.payload["id"]))

    def loop(self):
        while not self.stopping:
            self.wake.wait(0.05)
            self.wake.clear()
            self.engine.process_outbox()
        self.engine.process_outbox()  # what was queued before the stop

    def stop(self):
        self.stopping = True
        self.wake.set()
        self.thread.join(timeout=10)


class SignalListener:
    """Counts the signals published on a hub, on a thread of its own, until
    it hears "pipeline:done"."""

    def __init__(self, hub):
        self.received = []
        self.receiver = hub.subscribe()  # hears only what is published from now on
        self.thread = threading.Thread(target=self.loop, name="signals", daemon=True)
        self.thread.start()

    def loop(self):
        while (message := self.receiver.recv()) != "pipeline:done":  # waits without the GIL
            self.received.append(message)


# ---------------------------------------------------------------------------
# 3. The workflow and its processes

WORKFLOW = """
steps:
  - plan                                # lists the accepted orders
  - flux: while
    condition: domain['priced'] < len(domain['order_ids'])
    do: [price_next]                    # one order per pass
  - flux: if
    condition: domain['total'] >= 100
    then: [apply_discount]
  - flux: run
    steps: [charge_card, book_carrier, ship]
  - loyalty_bonus                       # writes outside its outputs
"""

PROCESSES = {}  # name -> (function, inputs, outputs)


def process(inputs, outputs):
    """Declares a process with the context paths it reads and writes."""

    def register(func):
        PROCESSES[func.__name__] = (func, inputs, outputs)
        return func

    return register


@process(inputs=["orders"], outputs=["order_ids"])
def plan(ctx):
    ctx.order_ids = sorted(ctx.orders)


@process(inputs=["order_ids", "orders"], outputs=["priced", "invoice", "total"])
def price_next(ctx):
    order_id = ctx.order_ids[ctx.priced]
    order = ctx.orders[order_id]
    # Stored values are shared with earlier versions: build new ones, never
    # change them in place.
    ctx.invoice = {**ctx.invoice.to_dict(), order_id: order["qty"] * order["unit_price"]}
    ctx.total = sum(ctx.invoice.values())
    ctx.priced += 1


@process(inputs=["total"], outputs=["discount"])
def apply_discount(ctx):
    ctx.discount = round(ctx.total * 0.05, 2)


@process(inputs=["total", "discount"], outputs=["paid"])
async def charge_card(ctx):
    await asyncio.sleep(0.01)  # the payment gateway answers
    ctx.paid = ctx.total - ctx.discount > 0


@process(inputs=["paid"], outputs=["carrier"])
def book_carrier(ctx):
    ctx.carrier = services.carriers.book()


@process(inputs=["orders", "carrier"], outputs=["shipped"])
def ship(ctx):
    stock = warehouse(writable=True).stock  # the live connection's own dict, behind a proxy
    for order_id in ctx.orders:
        order = ctx.orders[order_id]
        stock[order["sku"]] -= order["qty"]  # journaled, then made on the connection
    ctx.shipped = list(ctx.orders)
    return [k.OutboxMsg("order.shipped", {"id": order_id, "carrier": ctx.carrier}) for order_id in ctx.orders]


@process(inputs=["total"], outputs=["loyalty"])
def loyalty_bonus(ctx):
    ctx.total = ctx.total * 0.9  # "total" is not among its outputs


class Runner:
    """Runs one process: a transaction, a guard over the current data, the
    declared outputs staged for the commit and the messages the process
    returns queued with it. A refused access discards the transaction and is
    reported; the workflow goes on."""

    def __init__(self, engine):
        self.engine = engine
        self.refused = []

    def __call__(self, name):
        func, inputs, outputs = PROCESSES[name]
        if inspect.iscoroutinefunction(func):
            return self.run_async(name, func, inputs, outputs)  # awaited on the caller's loop
        try:
            with self.engine.transaction(write_timeout_ms=1000) as tx:
                ctx, guard = self.context(tx, inputs, outputs)
                self.stage(tx, name, ctx, outputs, func(guard))
        except PermissionError as err:
            self.refused.append(f"{name}: {err}")

    async def run_async(self, name, func, inputs, outputs):
        with self.engine.transaction(write_timeout_ms=1000) as tx:
            ctx, guard = self.context(tx, inputs, outputs)
            self.stage(tx, name, ctx, outputs, await func(guard))

    def context(self, tx, inputs, outputs):
        ctx = SimpleNamespace(**self.engine.state.data.to_dict())
        return ctx, k.ContextGuard(ctx, inputs, outputs, tx=tx, strict_mode=True)

    @staticmethod
    def stage(tx, name, ctx, outputs, messages):
        tx.update(data={key: getattr(ctx, key) for key in outputs}, signal={"step": name})
        for msg in messages or ():
            tx.outbox.add(msg)


class LiveData:
    """What workflow conditions see as `domain`: the engine's current data."""

    def __init__(self, engine):
        self.engine = engine

    def __getitem__(self, key):
        return self.engine.state.data[key]


async def run_workflow(engine, runner):
    workflow = k.WorkflowEngine(WORKFLOW, max_ops=1000)
    steps = await workflow.execute_async({"domain": LiveData(engine)}, runner)
    summary = await engine.execute_process_async(
        "summary", lambda ctx: f"{len(ctx.data['shipped'])} orders shipped by {ctx.data['carrier']}"
    )
    return steps, [repr(s).split(".")[1] for s in workflow.state_history], summary


# ---------------------------------------------------------------------------
# 4. Auditing the flaky carriers


class CarrierDesk:
    """Books with the first carrier that answers. Carriers fail a set number
    of times before they answer; the audit warns from a carrier's second
    failure in a row on and blocks it past the third, and the desk moves on."""

    def __init__(self, failures_before_answer):
        self.failures_before_answer = failures_before_answer
        self.calls = dict.fromkeys(failures_before_answer, 0)
        self.blocked = []
        self.audit = k.AuditSystem(k.AuditRecipe(k.AuditLevel.Block, threshold_max=3, threshold_min=2))

    def book(self):
        for carrier, failures in self.failures_before_answer.items():
            while True:
                self.calls[carrier] += 1
                if self.calls[carrier] > failures:
                    self.audit.log_success(carrier)  # resets its count
                    return carrier
                try:
                    self.audit.log_fail(carrier)
                except k.AuditBlockError:
                    self.blocked.append(carrier)
                    break
        raise RuntimeError("no carrier answered")


# ---------------------------------------------------------------------------
# 5. Live objects in a reference store, read through proxies


class Connection:
    """Stands in for the warehouse's database connection: a live object that
    every process shares and nobody copies."""

    def __init__(self, dsn, stock):
        self.dsn = dsn
        self.stock = stock


class Journal:
    """Receives every write made through a writable proxy."""

    def __init__(self):
        self.entries = []

    def log_delta(self, path, old, new):
        self.entries.append(f"{path}: {old} -> {new}")


def warehouse(writable=False):
    """The connection from the store, behind a proxy: reads hand out its own
    objects; writes are refused, or journaled and made when writable."""
    return k.SupervisorProxy(services.store.read("warehouse"), "warehouse", read_only=not writable,
                             transaction=services.journal if writable else None)


# What the processes use besides their context; run() sets it up.
services = SimpleNamespace()


# ---------------------------------------------------------------------------
# 6. Two packers on one counter, with compare-and-swap


def packers(engine, rounds=10):
    """Both packers read the counter, meet, then both try to write it: one
    wins each round, the other reports the conflict, waits as told and
    retries."""
    meet = threading.Barrier(2)
    conflicts, waited_ms = [], []

    def pack(name):
        for _ in range(rounds):
            state = engine.state
            meet.wait(timeout=60)
            while True:
                try:
                    engine.compare_and_swap(state.version, data={"packed": state.data["packed"] + 1},
                                            requester=name)
                    break
                except k.ContextError:  # the counter moved on since we read it
                    decision = engine.report_conflict(name)
                    conflicts.append(name)
                    waited_ms.append(decision.wait_ms)
                    time.sleep(decision.wait_ms / 1000)
                    state = engine.state
            engine.report_success(name)

    threads = [threading.Thread(target=pack, args=(f"packer{i}",)) for i in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    return len(conflicts), sum(waited_ms)


# ---------------------------------------------------------------------------
# 7. A camera process sharing a frame, killed; the registry cleans up after it

FRAME_SHAPE = (48, 64, 3)


def camera():
    """The camera process: fills a frame in a named segment, logs it in the
    registry, says where it is, then waits to be killed."""
    from kavex_shm import BufferDescriptor

    name = f"/kavex-demo-frame-{os.getpid()}"
    size = FRAME_SHAPE[0] * FRAME_SHAPE[1] * FRAME_SHAPE[2]
    fd = os.open("/dev/shm" + name, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)  # POSIX shm on Linux
    os.ftruncate(fd, size)
    with mmap.mmap(fd, size) as frame:
        frame[:] = bytes([7]) * size
    os.close(fd)
    shm.MemoryRegistry("camera").log_allocation(name, size)
    descriptor = BufferDescriptor(name, size, FRAME_SHAPE, "uint8")
    print(json.dumps({"name": descriptor.name, "size": descriptor.size, "shape": descriptor.shape,
                      "dtype": descriptor.dtype}), flush=True)
    time.sleep(600)


def camera_round():
    """Runs in a scratch working directory, where the registry file lives."""
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--camera"],
                             stdout=subprocess.PIPE, text=True)
    try:
        descriptor = json.loads(child.stdout.readline())
        fd = os.open("/dev/shm" + descriptor["name"], os.O_RDONLY)
        with mmap.mmap(fd, descriptor["size"], prot=mmap.PROT_READ) as frame:
            frame_sum = sum(frame[:])
        os.close(fd)
    finally:
        child.send_signal(signal.SIGKILL)  # dies without unlinking its segment
        child.wait(timeout=10)
        child.stdout.close()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        shm.MemoryRegistry("pipeline")  # a new registry scans for dead owners' segments
    cleaned = re.search(r"Cleaned (\d+) zombie segments", out.getvalue())
    return {
        "descriptor": descriptor,
        "frame_sum": frame_sum,
        "segments_cleaned": int(cleaned.group(1)) if cleaned else 0,
        "segment_left": os.path.exists("/dev/shm" + descriptor["name"]),
    }


# ---------------------------------------------------------------------------
# The whole run


def run():
    """Runs the pipeline once and returns its report as a dict."""
    report = {"schema_refused": check_schemas()}

    engine = k.KavexEngine()
    engine.set_schema(Pipeline)
    services.carriers = CarrierDesk({"swiftpost": 9, "parcelnet": 1})  # failures before answering
    services.store = k.SupervisorCore()
    engine.set_audit_system(services.carriers.audit)  # kept by the engine for the framework's use
    engine.commit_state(engine.state.update(data=Pipeline().model_dump()))
    listener = SignalListener(engine.state.signal)
    outbox = OutboxWorker(engine)
    services.journal = Journal()
    services.store.write("warehouse", Connection("warehouse-db", {"lamp": 10, "desk": 4, "shelf": 8}))

    refused_orders = []
    for order_id, *fields in INCOMING:
        try:
            take_order(engine, order_id, *fields)
        except k.SchemaViolationError:
            refused_orders.append(order_id)
        outbox.wake.set()

    runner = Runner(engine)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", k.AuditWarning)
        steps, fsm_history, summary = asyncio.run(run_workflow(engine, runner))
    outbox.wake.set()

    conflicts, waited_ms = packers(engine)

    engine.state.signal.publish("pipeline:done")  # the state's hub is a SignalHub
    listener.thread.join(timeout=10)
    outbox.stop()

    try:
        warehouse().dsn = "elsewhere"
        proxy_refused = None
    except PermissionError as err:
        proxy_refused = str(err)

    with tempfile.TemporaryDirectory() as scratch:
        previous = os.getcwd()
        os.chdir(scratch)
        try:
            camera_report = camera_round()
        finally:
            os.chdir(previous)

    data = engine.state.data
    report.update({
        "version": engine.state.version,
        "orders_accepted": sorted(data["orders"]),
        "orders_refused": refused_orders,
        "steps": steps,
        "fsm_history": fsm_history,
        "refused_writes": runner.refused,
        "total": data["total"],
        "discount": data["discount"],
        "paid": data["paid"],
        "carrier": data["carrier"],
        "summary": summary,
        "messages_delivered": len(outbox.delivered),
        "topics": sorted({topic for topic, _ in outbox.delivered}),
        "signals_received": listener.received,
        "packed": data["packed"],
        "conflicts": conflicts,
        "backoff_ms": waited_ms,
        "audit": {
            "warnings": [str(w.message) for w in caught if w.category is k.AuditWarning],
            "calls": services.carriers.calls,
            "blocked": services.carriers.blocked,
            "counts": {c: services.carriers.audit.get_count(c) for c in services.carriers.calls},
            "entries": services.carriers.audit.get_count_all(),
        },
        "stock": services.store.read("warehouse").stock,
        "journal": services.journal.entries,
        "proxy_refused": proxy_refused,
        **camera_report,
    })
    return report


def print_report(r):
    a = r["audit"]
    kinds = [message.split(":")[0] for message in r["signals_received"]]
    signals = ", ".join(f"{kinds.count(kind)} {kind}" for kind in sorted(set(kinds)))
    print(f"""order pipeline
  schema check      broken schema refused: {r['schema_refused']}
  orders            accepted {', '.join(r['orders_accepted'])}; refused by the model: {', '.join(r['orders_refused'])}
  workflow          {len(r['steps'])} steps: {' '.join(r['steps'])}
  state machine     {' -> '.join(r['fsm_history'])}
  guard             {'; '.join(r['refused_writes'])}
  invoice           total {r['total']:.2f}, discount {r['discount']:.2f}, paid {r['paid']}, carrier {r['carrier']}
  async summary     {r['summary']}
  state             version {r['version']} reached
  outbox            {r['messages_delivered']} messages delivered ({', '.join(r['topics'])})
  signals           {len(r['signals_received'])} received by the subscriber thread ({signals})
  compare-and-swap  {r['packed']} parcels packed by two threads; {r['conflicts']} conflicts, {r['backoff_ms']} ms backoff
  audit             {len(a['warnings'])} warnings, blocked {', '.join(a['blocked'])}; {a['entries']} entries logged
  reference store   warehouse stock {r['stock']} after {len(r['journal'])} journaled proxy writes
                    read-only proxy: {r['proxy_refused']}
  shared memory     {r['descriptor']['shape']} {r['descriptor']['dtype']} frame from a killed camera process; {r['segments_cleaned']} segment cleaned""")


if __name__ == "__main__":
    if "--camera" in sys.argv:
        camera()
    elif "--json" in sys.argv:
        print(json.dumps(run()))
    else:
        print_report(run())
