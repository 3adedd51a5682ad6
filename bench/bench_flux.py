"""Workflow engine: parsing a large workflow against PyYAML's libyaml loader,
a 100,000-pass while loop against the same loop written in Python, and the
graph walk of simulate over 100,000 nodes."""

import builtins

import yaml

import kavex_core as k
from _common import best_in_alternation, report

STEPS = 2000
ITERATIONS = 100_000
NODES = 100_000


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
    b = builtins
    shared = {"len": b.len, "int": b.int, "float": b.float, "str": b.str, "bool": b.bool, "abs": b.abs,
              "min": b.min, "max": b.max, "sum": b.sum, "True": True, "False": False, "None": None}

    def fresh_globals():
        # The same isolation in Python: precompiled condition, fresh globals
        # per evaluation over one shared built-ins dict, the executor called
        # with the process name.
        state["i"] = 0
        while True:
            g = {"__builtins__": shared}
            g.update(ctx)
            if not eval(code, g, g):
                break
            executor("tick")

    def bare():
        state["i"] = 0
        g = {"state": state}
        while eval(code, g):
            executor("tick")

    t_ours, t_fresh, t_bare = best_in_alternation([ours, fresh_globals, bare], ITERATIONS, rounds=5)
    what = f"while loop, {ITERATIONS:,} passes (per pass)"
    report(what, t_ours, "Python, fresh globals", t_fresh, target=1.2)
    report(what, t_ours, "bare Python loop", t_bare, target=3)


def chain_text(count):
    """A `nodes` graph whose path runs through `count` nodes, one after another."""
    return "nodes:\n  start: n0\n" + "".join(f"  n{i}:\n    next: n{i + 1}\n" for i in range(count - 1))


def bench_simulate():
    """The graph walk over a 100,000-node chain against the same walk in
    Python over the graph as dicts, and its cost per node at 100,000 nodes
    against 10,000."""
    per_node = {}
    for count in (10_000, NODES):
        engine = k.WorkflowEngine(chain_text(count), max_ops=2 * count)
        per_node[count] = best_in_alternation([lambda: engine.simulate({})], count, rounds=5)[0]
    graph = yaml.load(chain_text(NODES), Loader=yaml.CSafeLoader)["nodes"]

    def python_walk():
        path = []
        current = graph["start"]
        while True:
            path.append(current)
            node = graph.get(current)
            if not isinstance(node, dict) or not isinstance(node.get("next"), str):
                return path
            current = node["next"]

    engine = k.WorkflowEngine(chain_text(NODES), max_ops=2 * NODES)
    ours, peer = best_in_alternation([lambda: engine.simulate({}), python_walk], NODES, rounds=5)
    report(f"simulate a {NODES:,}-node chain (per node)", ours, "Python walk over dicts", peer, target=1.5)
    # Linear: about the same per node (caches cost a little at the larger
    # size); a walk that scanned the nodes per step would show 10x.
    report(f"simulate per node, {NODES:,} vs 10,000 nodes", per_node[NODES], "10,000 nodes", per_node[10_000],
           target=2)


if __name__ == "__main__":
    bench_parse()
    bench_loop()
    bench_simulate()
