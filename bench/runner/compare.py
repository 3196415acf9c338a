#!/usr/bin/python3
"""Whether two runs (two results folders, e.g. of two bench/run --goals back to
back) give each goal the same verdict:

    bench/runner/compare.py FIRST SECOND
    bench/runner/compare.py --split-background RUN

The second form sets the repeats of one run made with --background N
--alternate against each other: those without the busy loops first, those
with them second.

Prints a table of both verdicts per goal, whether the second run confirms the
first (the same verdict, met or missed), the machine's state in each run and
the share of goals that agree, over the goals that either run measured; exits
1 if that share is below 90 %."""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import goals  # noqa: E402
import raw  # noqa: E402
from figures import Results, ratio_text, table  # noqa: E402

AGREEMENT = 0.9


def split_by_background(folder):
    """(rows without the busy loops, rows with them) of one run."""
    rows = raw.read_rows(os.path.join(folder, "raw.tsv"))
    quiet = [row for row in rows if (row.get("background") or "0") == "0"]
    return quiet, [row for row in rows if (row.get("background") or "0") != "0"]


def machine(rows):
    """The medians of the cores other work kept busy and of the load average over a run's runs."""
    def middle(field):
        values = sorted(float(row[field]) for row in rows if row.get(field) not in (None, ""))
        return values[len(values) // 2] if values else None
    return goals.state_text({"others_cores": middle("others_cores"), "load1": middle("load1")})


def confirmed(one, two):
    if one.verdict != two.verdict:
        return "**no**"
    return "yes" if one.verdict in ("met", "missed") else "same, no verdict"


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--split-background":
        first_rows, second_rows = split_by_background(sys.argv[2])
    elif len(sys.argv) == 3 and not any(a.startswith("-") for a in sys.argv[1:]):
        first_rows, second_rows = (raw.read_rows(os.path.join(folder, "raw.tsv")) for folder in sys.argv[1:])
    else:
        sys.exit(__doc__)
    first, second = goals.goals(Results(first_rows)), goals.goals(Results(second_rows))
    rows, same, measured = [], 0, 0
    for one, two in zip(first, second):
        if one.point is None and two.point is None:
            rows.append([one.text, "≥ {:.2f}".format(one.target), "", "not measured", "", "not measured", ""])
            continue
        measured += 1
        same += one.verdict == two.verdict
        rows.append([one.text, "≥ {:.2f}".format(one.target), ratio_text(one.point, one.low, one.high),
                     one.verdict, ratio_text(two.point, two.low, two.high), two.verdict, confirmed(one, two)])
    print("Machine, first run: {}; second run: {}.\n".format(machine(first_rows), machine(second_rows)))
    print(table(["goal", "target", "first run", "verdict", "second run", "verdict", "confirmed"], rows))
    share = same / measured if measured else 0
    both = sum(1 for one, two in zip(first, second) if one.verdict == two.verdict in ("met", "missed"))
    parted = sum(1 for one, two in zip(first, second) if {one.verdict, two.verdict} == {"met", "missed"})
    print("{} of them confirmed (met twice or missed twice), {} met in one run and missed in the other.".format(
        both, parted))
    print("{} of {} goals measured ({:.0%}) got the same verdict twice (wanted: at least {:.0%}).".format(
        same, measured, share, AGREEMENT))
    return 0 if share >= AGREEMENT else 1


if __name__ == "__main__":
    sys.exit(main())
