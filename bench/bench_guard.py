"""ContextGuard reads and refusals against the same reads on plain objects."""

import types

import kavex_core as k
from _common import report_pairs

LOOPS = 5_000
UNROLL = 10  # operations per loop pass, so the loop itself weighs little
OPS = LOOPS * UNROLL
ROUNDS = 40


def main():
    ns = types.SimpleNamespace(user=types.SimpleNamespace(name="ada"), secret=1, hidden=2)
    # Twenty declared inputs, the one that allows the read last.
    inputs = [f"domain.section{i}.field" for i in range(19)] + ["user"]
    g = k.ContextGuard(ns, inputs, ["out"])
    nested = k.ContextGuard(ns.user, inputs, [], path_prefix="user")
    r = range(LOOPS)

    def guard_read():
        for _ in r:
            g.user.name; g.user.name; g.user.name; g.user.name; g.user.name  # noqa: E702
            g.user.name; g.user.name; g.user.name; g.user.name; g.user.name  # noqa: E702

    def plain_read():
        for _ in r:
            ns.user.name; ns.user.name; ns.user.name; ns.user.name; ns.user.name  # noqa: E702
            ns.user.name; ns.user.name; ns.user.name; ns.user.name; ns.user.name  # noqa: E702

    def nested_read():
        for _ in r:
            nested.name; nested.name; nested.name; nested.name; nested.name  # noqa: E702
            nested.name; nested.name; nested.name; nested.name; nested.name  # noqa: E702

    def refusal():
        for _ in r:
            for _ in range(UNROLL):
                try:
                    g.secret
                except PermissionError:
                    pass

    def refusal_alternating():
        # Two refused paths in turn: every refusal builds its message.
        for _ in r:
            for _ in range(UNROLL // 2):
                try:
                    g.secret
                except PermissionError:
                    pass
                try:
                    g.hidden
                except PermissionError:
                    pass

    def permitted():
        for _ in r:
            for _ in range(UNROLL):
                try:
                    g.user
                except PermissionError:
                    pass

    def python_raise():
        for _ in r:
            for _ in range(UNROLL):
                try:
                    raise PermissionError("Illegal Read: 'secret'")
                except PermissionError:
                    pass

    print("ContextGuard with 20 declared inputs over nested types.SimpleNamespace, no transaction")
    cases = [
        ("g.user.name vs ns.user.name", guard_read, "ns.user.name", plain_read, 10.0),
        ("nested guard (prefix 'user'): g.name vs ns.user.name", nested_read, "ns.user.name", plain_read, None),
        ("refused g.secret (raise + catch) vs permitted g.user", refusal, "g.user", permitted, 3.0),
        # The guard reuses the message of a path refused again; refusing two
        # paths in turn builds every message.
        ("refused g.secret / g.hidden in turn vs permitted g.user", refusal_alternating, "g.user", permitted, None),
        # The floor under any refusal: a PermissionError raised and caught
        # in Python itself.
        ("Python's raise PermissionError + catch vs permitted g.user", python_raise, "g.user", permitted, None),
    ]
    report_pairs(cases, OPS, ROUNDS)


if __name__ == "__main__":
    main()
