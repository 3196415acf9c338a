"""The figures of raw.tsv: medians with their range, and ratios to a reference
(mostly the best peer) oriented so that above 1 is better, both as the ratio of
the medians and as the median of the ratios paired within each repeat."""
import statistics

import raw
from scenarios import PEERS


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


class Runs:
    """The runs of one server in one cell of one scenario."""

    def __init__(self, rows):
        self.rows = rows

    def by_repeat(self, field):
        found = {}
        for row in self.rows:
            value = number(row.get(field))
            if value is not None and row["status"] in raw.WITH_FIGURES:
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
        """The best peer's median and its name, or (None, None)."""
        candidates = [(value, peer) for peer in PEERS
                      for value in [self.median(scenario, cell, peer, field)] if value]
        if not candidates:
            return None, None
        return (max if higher_is_better else min)(candidates)

    def best_peer_by_repeat(self, scenario, cell, field, higher_is_better):
        best = {}
        for peer in PEERS:
            for repeat, value in self.runs(scenario, cell, peer).by_repeat(field).items():
                if value and (repeat not in best or (value > best[repeat]) == higher_is_better):
                    best[repeat] = value
        return best

    def ratios(self, ours, reference, higher_is_better):
        """(ratio of medians, median of the per-repeat ratios) of two (scenario, cell, server, field)."""
        mine, theirs = self.runs(*ours[:3]).by_repeat(ours[3]), self.runs(*reference[:3]).by_repeat(reference[3])
        return pair(mine, theirs, higher_is_better)

    def ratios_to_best_peer(self, scenario, cell, server, field, higher_is_better):
        mine = self.runs(scenario, cell, server).by_repeat(field)
        return pair(mine, self.best_peer_by_repeat(scenario, cell, field, higher_is_better), higher_is_better,
                    self.best_peer(scenario, cell, field, higher_is_better)[0])


def pair(mine, theirs, higher_is_better, their_median=None):
    """Both ratios of two {repeat: value} maps; None where there is nothing to divide."""
    if their_median is None and theirs:
        their_median = statistics.median(theirs.values())
    of_medians = oriented(statistics.median(mine.values()) if mine else None, their_median, higher_is_better)
    per_repeat = [oriented(mine[r], theirs[r], higher_is_better) for r in mine if r in theirs]
    per_repeat = [ratio for ratio in per_repeat if ratio]
    return of_medians, (statistics.median(per_repeat) if per_repeat else None)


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


def ratio_text(of_medians, paired):
    """'×1.02', or '×1.02 (paired ×1.04)' when the two differ."""
    if of_medians is None:
        return ""
    text = "×{:.2f}".format(of_medians)
    if paired is not None and "{:.2f}".format(paired) != "{:.2f}".format(of_medians):
        text += " (paired ×{:.2f})".format(paired)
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
        ratio = ratio_text(*results.ratios_to_best_peer(scenario, cell, server, field, higher_is_better))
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
