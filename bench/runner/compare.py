#!/usr/bin/python3
"""Whether two runs (two results folders, e.g. of two bench/run --goals back to
back) give each goal the same verdict:

    bench/runner/compare.py FIRST SECOND

Prints a table of both verdicts per goal, whether the second run confirms the
first (the same verdict, met or missed), the machine's state in each run and
the share of goals that agree; exits 1 if that share is below 90 %."""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import goals  # noqa: E402
import raw  # noqa: E402
from figures import Results, ratio_text, table  # noqa: E402

AGREEMENT = 0.9


def verdicts(folder):
    return goals.goals(Results(raw.read_rows(os.path.join(folder, "raw.tsv"))))


def machine(folder):
    """The medians of the cores other work kept busy and of the load average over a run's runs."""
    rows = raw.read_rows(os.path.join(folder, "raw.tsv"))

    def middle(field):
        values = sorted(float(row[field]) for row in rows if row.get(field) not in (None, ""))
        return values[len(values) // 2] if values else None
    return goals.state_text({"others_cores": middle("others_cores"), "load1": middle("load1")})


def confirmed(one, two):
    if one.verdict != two.verdict:
        return "**no**"
    return "yes" if one.verdict in ("met", "missed") else "same, no verdict"


def main():
    if len(sys.argv) != 3 or any(a.startswith("-") for a in sys.argv[1:]):
        sys.exit(__doc__)
    first, second = verdicts(sys.argv[1]), verdicts(sys.argv[2])
    rows, same = [], 0
    for one, two in zip(first, second):
        agree = one.verdict == two.verdict
        same += agree
        rows.append([one.text, "≥ {:.2f}".format(one.target), ratio_text(one.point, one.low, one.high),
                     one.verdict, ratio_text(two.point, two.low, two.high), two.verdict, confirmed(one, two)])
    print("Machine, first run: {}; second run: {}.\n".format(machine(sys.argv[1]), machine(sys.argv[2])))
    print(table(["goal", "target", "first run", "verdict", "second run", "verdict", "confirmed"], rows))
    share = same / len(first) if first else 0
    print("{} of {} goals ({:.0%}) got the same verdict twice (wanted: at least {:.0%}).".format(
        same, len(first), share, AGREEMENT))
    return 0 if share >= AGREEMENT else 1


if __name__ == "__main__":
    sys.exit(main())
