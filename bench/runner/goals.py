"""The project's goals, each a paired ratio against the best peer judged on its
90 % interval: met when the interval's lower bound clears the target, missed
when its upper bound is below it, undecided otherwise. Some goals ask only
that the ratio is not missed: at one connection every server waits on its
peer, and echo_epoll is to keep pace, not to lead."""
from figures import judge, ratio_text, table
from scenarios import SIZES, THROUGHPUT_CONNECTIONS

URING_AHEAD_CELLS = ("c100_s64", "c100_s1024", "c1000_s64", "c1000_s1024")
URING_KEEP = 1.0
URING_LEAD = 1.2
EPOLL_KEEP = 0.95
ASKS = {"met": "met", "not missed": "not missed"}


class Goal:
    def __init__(self, text, target, asks, interval, where=None):
        self.text, self.target, self.asks, self.where = text, target, asks, where
        self.point, self.low, self.high = interval
        self.verdict = judge(self.low, self.high, target) if self.point is not None else "undecided"
        self.holds = self.verdict == "met" or (asks == "not missed" and self.verdict != "missed")


def cell_text(scenario, cell):
    if scenario == "pingpong":
        return "ping-pong (1 conn × 64 B)"
    connections, size = cell[1:].split("_s")
    size = int(size)
    return "{} conn × {}".format(connections, "{} KiB".format(size // 1024) if size >= 1024 else "{} B".format(size))


def goal_cells():
    """(scenario, cell) of every cell the goals are judged in: ping-pong and the throughput grid."""
    return [("pingpong", "c1_s64")] + [("throughput", "c{}_s{}".format(c, s))
                                       for c in THROUGHPUT_CONNECTIONS for s in SIZES]


def goals(results):
    found = []
    for scenario, cell in goal_cells():
        one_connection = scenario == "pingpong" or cell.startswith("c1_")
        found.append(Goal("{}: echo_uring / best peer".format(cell_text(scenario, cell)), URING_KEEP,
                          "not missed" if one_connection else "met",
                          results.paired_to_best_peer(scenario, cell, "echo_uring", "rtt_per_s", True),
                          (scenario, cell)))
    for scenario, cell in goal_cells():
        if cell in URING_AHEAD_CELLS and scenario == "throughput":
            found.append(Goal("{}: echo_uring / best peer".format(cell_text(scenario, cell)), URING_LEAD, "met",
                              results.paired_to_best_peer(scenario, cell, "echo_uring", "rtt_per_s", True),
                              (scenario, cell)))
    for scenario, cell in goal_cells():
        found.append(Goal("{}: echo_epoll / best peer".format(cell_text(scenario, cell)), EPOLL_KEEP, "not missed",
                          results.paired_to_best_peer(scenario, cell, "echo_epoll", "rtt_per_s", True),
                          (scenario, cell)))
    return found


def undecided_cells(results):
    """(scenario, cell) of every cell with a goal still undecided: where more repeats may decide it."""
    return {goal.where for goal in goals(results) if goal.verdict == "undecided"}


def counted(found):
    return {verdict: sum(1 for goal in found if goal.verdict == verdict) for verdict in ("met", "missed", "undecided")}


def words(goal):
    """The verdict said in words."""
    if goal.point is None:
        return "no clean paired runs: undecided"
    if goal.low is None:
        return "one paired run, no interval: undecided"
    # Three decimals: two could show a bound just below the target as equal to it.
    if goal.verdict == "met":
        return "met: even the interval's low end, {:.3f}, reaches {:.2f}".format(goal.low, goal.target)
    if goal.verdict == "missed":
        return "missed: even the interval's high end, {:.3f}, stays below {:.2f}".format(goal.high, goal.target)
    return "undecided: the interval {:.3f}–{:.3f} straddles {:.2f}".format(goal.low, goal.high, goal.target)


def section(results):
    found = goals(results)
    tally = counted(found)
    holding = sum(1 for goal in found if goal.holds)
    text = "## The project's goals\n\n"
    text += ("This section is the project's own yardstick, not a lesson: round trips per second of echo_uring and\n"
             "echo_epoll against the best of libuv, Asio and Node.js in each cell (the peer with the best median),\n"
             "as the geometric mean of the ratios paired within each repeat, with its 90 % confidence interval\n"
             "from a bootstrap over the repeats. Runs marked for heavy steal are left out. A goal is **met** when\n"
             "the interval's lower bound clears the target, **missed** when its upper bound is below it, and\n"
             "**undecided** otherwise; some goals ask only that they are not missed.\n\n")
    text += ("Of {} goals, {} are met, {} missed and {} undecided; what each goal asks holds for {}.\n\n"
             .format(len(found), tally["met"], tally["missed"], tally["undecided"], holding))
    rows = [[goal.text, ratio_text(goal.point, goal.low, goal.high) or "—", "≥ {:.2f}".format(goal.target),
             goal.asks, words(goal), "yes" if goal.holds else "**no**"] for goal in found]
    return text + table(["goal", "paired ratio [90 % interval]", "target", "asks", "verdict", "holds"], rows)
