"""The benchmark's goals, each judged on the ratio paired within each repeat
(the median of the per-repeat ratios), which the machine's drift over a run
moves less than the ratio of the medians, shown beside it."""
from figures import table
from scenarios import IDLE_ACTIVE, SIZES, THROUGHPUT_CONNECTIONS

URING_AHEAD_CELLS = ("c100_s64", "c100_s1024", "c1000_s64", "c1000_s1024")
URING_LEAD = 1.25
CPU_CELLS = ("c100_s64", "c1000_s64")
CPU_SHARE = 0.8          # echo_uring's CPU per round trip at most this share of the best peer's
SYSCALL_CELL = "c100_s64"
SYSCALL_LIMIT = 0.1
IDLE_KEEP = 0.9
RSS_LIMIT_MIB = 8
EPOLL_KEEP = 0.95
FLOOR_SLOWDOWN = 1.2     # a ping-pong round trip at most this many times the blocking floor's
COPY_KEEP = 0.9


class Goal:
    def __init__(self, text, target, threshold, ratios=None, measured=None, at_most=False):
        self.text, self.target = text, target
        self.of_medians, self.paired = ratios or (None, None)
        self.measured = measured if measured is not None else self.paired
        if self.measured is None:
            self.passed = None
        else:
            self.passed = self.measured <= threshold if at_most else self.measured >= threshold


def cell_text(cell):
    connections, size = cell[1:].split("_s")
    return "{} conn × {} B".format(connections, size)


def throughput_cells():
    return ["c{}_s{}".format(c, s) for c in THROUGHPUT_CONNECTIONS for s in SIZES]


def goals(results):
    found = []
    for cell in throughput_cells():
        lead = URING_LEAD if cell in URING_AHEAD_CELLS else 1.0
        found.append(Goal("round trips/s, {}: echo_uring / best peer".format(cell_text(cell)), "≥ {:.2f}".format(lead),
                          lead, results.ratios_to_best_peer("throughput", cell, "echo_uring", "rtt_per_s", True)))
    for cell in CPU_CELLS:
        found.append(Goal("server CPU per round trip, {}: best peer / echo_uring (echo_uring at most {} × the "
                          "peer's)".format(cell_text(cell), CPU_SHARE), "≥ {:.2f}".format(1 / CPU_SHARE),
                          1 / CPU_SHARE - 1e-9,
                          results.ratios_to_best_peer("throughput", cell, "echo_uring", "cpu_us_per_rt", False)))
    calls = results.median("syscalls", SYSCALL_CELL, "echo_uring", "syscalls_per_rt")
    found.append(Goal("system calls per round trip, {} (echo_uring)".format(cell_text(SYSCALL_CELL)),
                      "≤ {}".format(SYSCALL_LIMIT), SYSCALL_LIMIT, (calls, calls), calls, at_most=True))
    for active in IDLE_ACTIVE:
        ratios = results.ratios(("idle", "a{}_i10000".format(active), "echo_uring", "rtt_per_s"),
                                ("idle", "a{}_i0".format(active), "echo_uring", "rtt_per_s"), True)
        found.append(Goal("round trips/s, {} active: 10000 idle / none idle (echo_uring)".format(active),
                          "≥ {:.2f}".format(IDLE_KEEP), IDLE_KEEP, ratios))
    for active in IDLE_ACTIVE:
        kib = results.median("idle", "a{}_i10000".format(active), "echo_uring", "rss_kib")
        mib = kib / 1024 if kib else None
        found.append(Goal("resident memory in MiB, {} active + 10000 idle (echo_uring)".format(active),
                          "< {}".format(RSS_LIMIT_MIB), RSS_LIMIT_MIB - 1e-9, (mib, mib), mib, at_most=True))
    for cell in throughput_cells():
        found.append(Goal("round trips/s, {}: echo_epoll / best peer".format(cell_text(cell)),
                          "≥ {:.2f}".format(EPOLL_KEEP), EPOLL_KEEP,
                          results.ratios_to_best_peer("throughput", cell, "echo_epoll", "rtt_per_s", True)))
    for server in ("echo_uring", "echo_epoll"):
        found.append(Goal("ping-pong round trips/s: {} / blocking floor (a round trip at most {} × the floor's)"
                          .format(server, FLOOR_SLOWDOWN), "≥ {:.2f}".format(1 / FLOOR_SLOWDOWN), 1 / FLOOR_SLOWDOWN,
                          results.ratios(("pingpong", "c1_s64", server, "rtt_per_s"),
                                         ("pingpong", "c1_s64", "floor", "rtt_per_s"), True)))
    for size in SIZES:
        cell = "c100_s{}".format(size)
        found.append(Goal("copy cost, {}: echo_epoll / echo_epoll_nocopy".format(cell_text(cell)),
                          "≥ {:.2f}".format(COPY_KEEP), COPY_KEEP,
                          results.ratios(("throughput", cell, "echo_epoll", "rtt_per_s"),
                                         ("throughput", cell, "echo_epoll_nocopy", "rtt_per_s"), True)))
    return found


def shown(value):
    if value is None:
        return "—"
    return "{:.2f}".format(value) if value >= 0.1 else "{:.3f}".format(value)


def verdict(passed):
    if passed is None:
        return "—"
    return "PASS" if passed else "**MISS**"


def section(results):
    found = goals(results)
    met = sum(1 for goal in found if goal.passed)
    missed = sum(1 for goal in found if goal.passed is False)
    unknown = sum(1 for goal in found if goal.passed is None)
    text = "## Goals\n\n"
    text += ("{} met, {} missed, {} without a figure. Every ratio is oriented so that above 1 is better, and is\n"
             "judged as the median of the ratios paired within each repeat (both servers measured minutes apart\n"
             "at most); the ratio of the medians is beside it. Absolute figures (system calls, MiB) are medians.\n\n"
             ).format(met, missed, unknown)
    rows = [[goal.text, shown(goal.measured), shown(goal.of_medians), goal.target, verdict(goal.passed)]
            for goal in found]
    return text + table(["goal", "paired", "of medians", "target", "verdict"], rows)

