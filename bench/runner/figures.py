"""The figures of raw.tsv: medians with their range, and ratios to a reference
(mostly the best peer) oriented so that above 1 is better: the geometric mean
of the ratios paired within each repeat, with a 90 % confidence interval from a
bootstrap over the repeats and over blocks of consecutive ones, whichever is
wider (so that the interval sees the machine drifting through the run, not
only the scatter between repeats), and the same ratio in each half of the run. Runs with heavy steal are shown
but left out of ratios and intervals."""
import math
import random
import statistics

import raw
from scenarios import peers_for


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def oriented(value, reference, higher_is_better):
    """value / reference when more is better, reference / value when less is."""
    if not value or not reference:
        return None
    return value / reference if higher_is_better else reference / value


LEVEL = 0.90
RESAMPLES = 4000
# Student's t at 95 % (one side of a 90 % interval) by degrees of freedom, for
# widening the bootstrap's interval where there are few repeats.
T_95 = ((1, 6.314), (2, 2.920), (3, 2.353), (4, 2.132), (5, 2.015), (6, 1.943), (7, 1.895), (8, 1.860),
        (9, 1.833), (10, 1.812), (12, 1.782), (15, 1.753), (20, 1.725), (30, 1.697), (60, 1.671))


def expanded_tail(count, level=LEVEL):
    """The share to cut from each end of the bootstrap's distribution. With few
    repeats a plain percentile interval is too narrow (it neither knows that the
    spread itself is estimated nor that a small sample spreads less than its
    source); the expanded percentile interval widens it as Student's t does:
    cut Φ(-√(n/(n-1))·t) instead of (1 - level) / 2. Only for the 90 % level."""
    if level != LEVEL:
        return (1 - level) / 2
    degrees = count - 1
    t = next((value for df, value in reversed(T_95) if df <= degrees), T_95[0][1])
    return statistics.NormalDist().cdf(-math.sqrt(count / degrees) * t)


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def block_length(count):
    """Repeats per block: about the cube root of their number, as the moving-block bootstrap wants."""
    return max(1, int(round(count ** (1 / 3))))


def _draws(logs, length, draw, resamples):
    """Sorted means of `resamples` series drawn again as circular blocks of `length` consecutive logs."""
    # Circular blocks: each repeat in as many blocks as any other, the first and last ones too.
    blocks = [[logs[(start + i) % len(logs)] for i in range(length)] for start in range(len(logs))]
    wanted = -(-len(logs) // length)
    return sorted(sum(sum(draw.choice(blocks)) for _ in range(wanted)) / (wanted * length)
                  for _ in range(resamples))


def bootstrap_interval(ratios, level=LEVEL, resamples=RESAMPLES):
    """(geometric mean, low, high) of paired ratios in the order they were
    measured. The interval holds the middle of the geometric means of as many
    ratios drawn again with replacement, one by one and as blocks of consecutive
    ones (a circular block bootstrap), whichever reaches further on each side:
    when the machine drifts through the run, neighbouring repeats resemble each
    other and the blocks widen the interval; when it does not, the interval is
    that of single draws (blocks alone would narrow it where neighbours happen to
    differ). Widened for few repeats (expanded_tail). (mean, None, None) for a
    single ratio, (None, None, None) for none. The draws are seeded by the data,
    so that a report drawn again says the same."""
    ratios = [r for r in ratios if r and r > 0]
    if not ratios:
        return None, None, None
    point = geometric_mean(ratios)
    if len(ratios) < 2:
        return point, None, None
    logs = [math.log(r) for r in ratios]
    draw = random.Random(repr(logs))
    tail = expanded_tail(len(ratios), level)
    low, high = 0.0, 0.0
    for length in sorted({1, block_length(len(logs))}):
        means = _draws(logs, length, draw, resamples)
        low = min(low, means[int(tail * (resamples - 1))] - math.log(point))
        high = max(high, means[int(math.ceil((1 - tail) * (resamples - 1)))] - math.log(point))
    return point, point * math.exp(low), point * math.exp(high)


def judge(low, high, target):
    """met (the interval clears the target), missed (it lies below) or undecided."""
    if low is None or high is None:
        return "undecided"
    if low >= target:
        return "met"
    if high < target:
        return "missed"
    return "undecided"


def heavy(row):
    return raw.heavy_steal(row)


def repeat_number(repeat):
    return int(repeat) if str(repeat).isdigit() else 0


def halves(series):
    """The (repeat, ratio) pairs of a run split in time: its first half of repeats and its second."""
    ordered = sorted(series, key=lambda pair: repeat_number(pair[0]))
    middle = len(ordered) // 2
    return ordered[:middle], ordered[middle:]


class Runs:
    """The runs of one server in one cell of one scenario."""

    def __init__(self, rows):
        self.rows = rows

    def by_repeat(self, field, for_verdict=False):
        """{repeat: value} of the runs with figures; with `for_verdict`, clean
        runs only (no errors, no heavy steal)."""
        found = {}
        wanted = ("ok",) if for_verdict else raw.WITH_FIGURES
        for row in self.rows:
            value = number(row.get(field))
            if value is not None and row["status"] in wanted and not (for_verdict and heavy(row)):
                found[row["repeat"]] = value
        return found

    def values(self, field):
        return list(self.by_repeat(field).values())

    def median(self, field):
        found = self.values(field)
        return statistics.median(found) if found else None

    def only(self, status):
        return bool(self.rows) and all(row["status"] == status for row in self.rows)

    def trouble(self):
        """What went wrong in any run, for the reader to see beside the figure."""
        words = []
        failed = [row for row in self.rows if row["status"] not in ("ok",) + raw.NOT_RUN]
        if failed:
            kinds = sorted({row["status"] for row in failed})
            errors = sum(int(number(row.get("errors")) or 0) for row in failed)
            text = "{}/{} runs {}".format(len(failed), len(self.rows), "+".join(kinds))
            if errors:
                text += ", {} errors".format(errors)
            words.append(text)
        if any(row.get("saturated") == "1" for row in self.rows):
            words.append("load saturated")
        stolen = sum(1 for row in self.rows if heavy(row))
        if stolen:
            words.append("{}/{} heavy steal".format(stolen, len(self.rows)))
        return "; ".join(words)


class Results:
    def __init__(self, rows):
        self.cells = {}
        for row in rows:
            self.cells.setdefault((row["scenario"], row["cell"], row["server"]), []).append(row)

    def runs(self, scenario, cell, server):
        return Runs(self.cells.get((scenario, cell, server), []))

    def median(self, scenario, cell, server, field):
        return self.runs(scenario, cell, server).median(field)

    def best_peer(self, scenario, cell, field, higher_is_better):
        """The best peer's median over its clean runs, and its name, or (None, None)."""
        candidates = [(statistics.median(values), peer) for peer in peers_for(scenario)
                      for values in [list(self.runs(scenario, cell, peer).by_repeat(field, True).values())] if values]
        if not candidates:
            return None, None
        return (max if higher_is_better else min)(candidates)

    def paired_series(self, ours, reference, higher_is_better):
        """[(repeat, ratio)] of two (scenario, cell, server, field), paired by repeat, in the order measured."""
        mine = self.runs(*ours[:3]).by_repeat(ours[3], True)
        theirs = self.runs(*reference[:3]).by_repeat(reference[3], True)
        pairs = [(r, oriented(mine[r], theirs[r], higher_is_better)) for r in mine if r in theirs]
        return sorted(((r, ratio) for r, ratio in pairs if ratio), key=lambda pair: repeat_number(pair[0]))

    def paired(self, ours, reference, higher_is_better):
        """(geometric mean, low, high) of the ratios of two (scenario, cell, server, field), paired by repeat."""
        return bootstrap_interval([ratio for _, ratio in self.paired_series(ours, reference, higher_is_better)])

    def series_to_best_peer(self, scenario, cell, server, field, higher_is_better):
        """[(repeat, ratio)] to the peer with the best median (one peer for every
        repeat: the best of three noisy figures in each repeat would favour the
        peers); None where the server is that peer or there is none."""
        peer = self.best_peer(scenario, cell, field, higher_is_better)[1]
        if peer is None or peer == server:
            return None
        return self.paired_series((scenario, cell, server, field), (scenario, cell, peer, field), higher_is_better)

    def paired_to_best_peer(self, scenario, cell, server, field, higher_is_better):
        series = self.series_to_best_peer(scenario, cell, server, field, higher_is_better)
        if series is None:
            return (1.0, None, None) if self.best_peer(scenario, cell, field, higher_is_better)[1] == server else (
                None, None, None)
        return bootstrap_interval([ratio for _, ratio in series])

    def conditions(self, scenario, cell, repeats):
        """The machine during those repeats of a cell, over every server's runs: the medians of the cores
        other work kept busy and of the load average, or None where not recorded."""
        wanted = {str(r) for r in repeats}
        rows = [row for (s, c, _), found in self.cells.items() if (s, c) == (scenario, cell) for row in found
                if str(row["repeat"]) in wanted]
        def middle(field):
            values = [number(row.get(field)) for row in rows]
            values = [v for v in values if v is not None]
            return statistics.median(values) if values else None
        return {"others_cores": middle("others_cores"), "load1": middle("load1")}


def short(value, digits=3):
    """A figure to three significant digits, with k or M for large ones."""
    if value is None:
        return "—"
    magnitude = abs(value)
    for limit, suffix in ((1e6, "M"), (1e3, "k")):
        if magnitude >= limit * 10:
            return "{:.{}g}{}".format(value / limit, digits, suffix)
    if magnitude >= 100:
        return "{:.0f}".format(value)
    return "{:.{}g}".format(value, digits)


def ratio_text(point, low=None, high=None):
    """'×1.02 [0.95–1.10]': the paired ratio and its 90 % interval; '×1.02' without one."""
    if point is None:
        return ""
    text = "×{:.2f}".format(point)
    if low is not None and high is not None:
        text += " [{:.2f}–{:.2f}]".format(low, high)
    return text


def figure(results, scenario, cell, server, field, higher_is_better=True, with_ratio=True, scale=1.0):
    """'median (min–max) ×ratio-to-best-peer', or why there is none."""
    runs = results.runs(scenario, cell, server)
    if not runs.rows:
        return "—"
    if runs.only("na"):
        return "n/a (table limit)"
    if runs.only("missing"):
        return "missing"
    median = runs.median(field)
    if median is None:
        return "**failed** ({})".format(runs.trouble() or "no result")
    values = runs.values(field)
    text = short(median * scale)
    if len(values) > 1:
        text += " ({}–{})".format(short(min(values) * scale), short(max(values) * scale))
    if with_ratio:
        ratio = ratio_text(*results.paired_to_best_peer(scenario, cell, server, field, higher_is_better))
        if ratio:
            text += " " + ratio
    trouble = runs.trouble()
    if trouble:
        text += " ⚠ " + trouble
    return text


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def size_text(size):
    return "{} KiB".format(size // 1024) if size >= 1024 else "{} B".format(size)
