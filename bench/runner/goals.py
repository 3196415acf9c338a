"""The project's goals, each a paired ratio against the best peer judged on its
90 % interval: met when the interval's lower bound clears the target, missed
when its upper bound is below it, undecided otherwise. A met or missed verdict
stands only if the ratio of each half of the run, taken apart in time, lies on
the same side of the target; where the halves part it "depends on the
machine's state", and the state of each half is named. Some goals ask only
that the ratio is not missed: at one connection every server waits on its
peer, and echo_epoll is to keep pace, not to lead."""
from figures import bootstrap_interval, geometric_mean, halves, judge, ratio_text, size_text, table
from scenarios import SCALING_SIZES, SIZES, THROUGHPUT_CONNECTIONS, scaling_cell_name

URING_AHEAD_CELLS = ("c100_s64", "c100_s1024", "c1000_s64", "c1000_s1024")
URING_KEEP = 1.0
URING_LEAD = 1.2
EPOLL_KEEP = 0.95
# Across cores: echo_uring at this many workers against itself at one, and against the best peer on as many cores.
SCALING_AT = 4
SCALING_SELF = 3.4
SCALING_LEAD = 1.2
ASKS = {"met": "met", "not missed": "not missed"}


DEPENDS = "depends on the machine's state"


class Goal:
    """One goal judged on the time-ordered paired ratios of a run (`series`: [(repeat, ratio)]),
    with the machine's state in each half (`states`: two dicts of Results.conditions) if known."""

    def __init__(self, text, target, asks, series, where=None, states=(None, None)):
        self.text, self.target, self.asks, self.where = text, target, asks, where
        series = series or []
        self.point, self.low, self.high = bootstrap_interval([ratio for _, ratio in series])
        self.halves = [geometric_mean([ratio for _, ratio in half]) if half else None for half in halves(series)]
        self.states = states
        whole = judge(self.low, self.high, target) if self.point is not None else "undecided"
        self.verdict = whole
        if whole in ("met", "missed") and not all(h is not None and (h >= target) == (whole == "met")
                                                  for h in self.halves):
            self.verdict = DEPENDS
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


def against_best_peer(results, scenario, cell, server, target, asks):
    series = results.series_to_best_peer(scenario, cell, server, "rtt_per_s", True) or []
    states = tuple(results.conditions(scenario, cell, [r for r, _ in half]) for half in halves(series))
    return Goal("{}: {} / best peer".format(cell_text(scenario, cell), server), target, asks, series,
                (scenario, cell), states)


def scaling_goals(results):
    found = []
    for size in SCALING_SIZES:
        one, many = scaling_cell_name(1, size), scaling_cell_name(SCALING_AT, size)
        where = "1000 conn × {}, {} workers".format(size_text(size), SCALING_AT)
        series = results.paired_series(("scaling", many, "echo_uring", "rtt_per_s"),
                                       ("scaling", one, "echo_uring", "rtt_per_s"), True)
        states = tuple(results.conditions("scaling", many, [r for r, _ in half]) for half in halves(series))
        found.append(Goal("{}: echo_uring / itself at 1 worker".format(where), SCALING_SELF, "met", series,
                          ("scaling", many), states))
        series = results.series_to_best_peer("scaling", many, "echo_uring", "rtt_per_s", True) or []
        states = tuple(results.conditions("scaling", many, [r for r, _ in half]) for half in halves(series))
        found.append(Goal("{}: echo_uring / best multi-core peer".format(where), SCALING_LEAD, "met", series,
                          ("scaling", many), states))
    return found


def goals(results):
    found = []
    for scenario, cell in goal_cells():
        one_connection = scenario == "pingpong" or cell.startswith("c1_")
        found.append(against_best_peer(results, scenario, cell, "echo_uring", URING_KEEP,
                                       "not missed" if one_connection else "met"))
    for scenario, cell in goal_cells():
        if cell in URING_AHEAD_CELLS and scenario == "throughput":
            found.append(against_best_peer(results, scenario, cell, "echo_uring", URING_LEAD, "met"))
    for scenario, cell in goal_cells():
        found.append(against_best_peer(results, scenario, cell, "echo_epoll", EPOLL_KEEP, "not missed"))
    return found + scaling_goals(results)


def undecided_cells(results):
    """(scenario, cell) of every cell with a goal still undecided: where more repeats may decide it."""
    undecided = {goal.where for goal in goals(results) if goal.verdict == "undecided"}
    # A ratio to itself at one worker needs that cell again too.
    return undecided | {("scaling", scaling_cell_name(1, int(cell.rsplit("_s", 1)[1])))
                        for scenario, cell in undecided if scenario == "scaling"}


def counted(found):
    return {verdict: sum(1 for goal in found if goal.verdict == verdict)
            for verdict in ("met", "missed", "undecided", DEPENDS)}


def state_text(state):
    """'2.1 other cores busy, load 3.4' for one half of a run."""
    if not state:
        return "—"
    words = []
    if state.get("others_cores") is not None:
        words.append("{:.1f} other cores busy".format(state["others_cores"]))
    if state.get("load1") is not None:
        words.append("load {:.1f}".format(state["load1"]))
    return ", ".join(words) or "—"


def halves_text(goal):
    if any(h is None for h in goal.halves):
        return "—"
    return "×{:.2f} then ×{:.2f}".format(*goal.halves)


def words(goal):
    """The verdict said in words."""
    if goal.point is None:
        return "no clean paired runs: undecided"
    if goal.low is None:
        return "one paired run, no interval: undecided"
    # Three decimals: two could show a bound just below the target as equal to it.
    if goal.verdict == DEPENDS:
        return ("{}: the whole run's interval {:.3f}–{:.3f} says {}, but its halves gave ×{:.3f} ({}) and "
                "×{:.3f} ({})").format(DEPENDS, goal.low, goal.high,
                                      "met" if goal.low >= goal.target else "missed", goal.halves[0],
                                      state_text(goal.states[0]), goal.halves[1], state_text(goal.states[1]))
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
             "and across cores echo_uring --workers against itself at one worker and against the best of the Go,\n"
             "Asio and Node.js servers on as many cores, as the geometric mean of the ratios paired within each\n"
             "repeat, with its 90 % confidence interval from a bootstrap over the repeats and over blocks of\n"
             "consecutive ones, whichever is wider, so that it sees the machine drift through the run. Runs marked\n"
             "for heavy steal are left out. A goal is **met** when the interval's lower bound clears the target,\n"
             "**missed** when its upper bound is below it, and **undecided** otherwise; some goals ask only that\n"
             "they are not missed. A met or missed verdict stands only when the ratio of each half of the run\n"
             "(its first repeats and its last, minutes apart) lies on the same side of the target: a second look\n"
             "at another moment confirms it. Where the halves part, the verdict is **{}**, and\n"
             "the machine's state in each half is named: the cores other work kept busy beside the load\n"
             "generator, and the load average (medians over the half's runs). A verdict holds for the state it\n"
             "names; `bench/runner/compare.py` says whether another run, in another state, confirms it.\n\n").format(DEPENDS)
    text += ("Of {} goals, {} are met, {} missed, {} undecided and {} depend on the machine's state; what each\n"
             "goal asks holds for {}.\n\n".format(len(found), tally["met"], tally["missed"], tally["undecided"],
                                                  tally[DEPENDS], holding))
    rows = [[goal.text, ratio_text(goal.point, goal.low, goal.high) or "—", "≥ {:.2f}".format(goal.target),
             goal.asks, halves_text(goal), state_text(goal.states[0]) + " / " + state_text(goal.states[1]),
             words(goal), "yes" if goal.holds else "**no**"] for goal in found]
    return text + table(["goal", "paired ratio [90 % interval]", "target", "asks", "halves", "machine, each half",
                         "verdict", "holds"], rows)
