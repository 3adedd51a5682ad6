"""Workflow engine: parsing a large workflow against PyYAML's libyaml loader,
and a 100,000-pass while loop against the same loop written in Python."""

import asyncio
import builtins

import yaml

import kavex_core as k
from _common import best_in_alternation, report

STEPS = 2000
ITERATIONS = 100_000


def workflow_text(count):
    """A workflow of `count` steps mixing every step form."""
    lines = ["steps:"]
    for i in range(count):
        form = i % 5
        if form == 0:
            lines.append(f"  - fetch_{i}")
        elif form == 1:
            lines.append(f"  - process: validate_{i}")
        elif form == 2:
            lines += [
                "  - flux: if",
                f"    condition: domain['count'] > {i}",
                "    then:",
                f"      - transform_{i}",
                "    else:",
                f"      - report_{i}",
            ]
        elif form == 3:
            lines += [
                "  - flux: while",
                f"    condition: domain['pending_{i}'] > 0",
                "    do:",
                f"      - drain_{i}",
            ]
        else:
            lines += ["  - flux: run", "    steps:", f"      - publish_{i}", f"      - notify_{i}"]
    return "\n".join(lines) + "\n"


def bench_parse():
    text = workflow_text(STEPS)
    ours, peer = best_in_alternation(
        [lambda: k.WorkflowEngine(text), lambda: yaml.load(text, Loader=yaml.CSafeLoader)], 1, rounds=20
    )
    report(f"parse a {STEPS}-step workflow", ours, "PyYAML CSafeLoader", peer, target=0.5)


def noop(name):
    return None


def bench_loop():
    engine = k.WorkflowEngine(
        "steps:\n  - flux: while\n    condition: state['i'] < state['n']\n    do:\n      - tick\n",
        max_ops=2 * ITERATIONS + 10,
    )

    def executor(name):
        state["i"] += 1

    state = {"i": 0, "n": ITERATIONS}
    ctx = {"state": state}

    def ours():
        state["i"] = 0
        engine.execute(ctx, executor)

    code = compile("state['i'] < state['n']", "<string>", "eval")
    iscoroutine = asyncio.iscoroutine

    def same_work():
        # What a run does per pass: fresh restricted built-ins and globals,
        # evaluation of a precompiled condition, the executor call and the
        # coroutine test of its result.
        state["i"] = 0
        b = builtins
        while True:
            safe = {"len": b.len, "int": b.int, "float": b.float, "str": b.str, "bool": b.bool, "abs": b.abs,
                    "min": b.min, "max": b.max, "sum": b.sum, "True": True, "False": False, "None": None}
            g = {"__builtins__": safe}
            g.update(ctx)
            if not eval(code, g, g):
                break
            iscoroutine(executor("tick"))

    def bare():
        state["i"] = 0
        g = {"state": state}
        while eval(code, g):
            executor("tick")

    t_ours, t_same, t_bare = best_in_alternation([ours, same_work, bare], ITERATIONS, rounds=5)
    report(f"while loop, {ITERATIONS:,} passes (per pass)", t_ours, "same work in Python", t_same, target=1.5)
    report(f"while loop, {ITERATIONS:,} passes (per pass)", t_ours, "bare Python loop", t_bare, target=3)


if __name__ == "__main__":
    bench_parse()
    bench_loop()
