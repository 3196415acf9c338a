#!/usr/bin/python3
"""Whether two runs (two results folders, e.g. of two bench/run --goals back to
back) give each goal the same verdict:

    bench/runner/compare.py FIRST SECOND

Prints a table of both verdicts per goal and the share of goals that agree;
exits 1 if that share is below 90 %."""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import goals  # noqa: E402
import raw  # noqa: E402
from figures import Results, ratio_text, table  # noqa: E402

AGREEMENT = 0.9


def verdicts(folder):
    return goals.goals(Results(raw.read_rows(os.path.join(folder, "raw.tsv"))))


def main():
    if len(sys.argv) != 3 or any(a.startswith("-") for a in sys.argv[1:]):
        sys.exit(__doc__)
    first, second = verdicts(sys.argv[1]), verdicts(sys.argv[2])
    rows, same = [], 0
    for one, two in zip(first, second):
        agree = one.verdict == two.verdict
        same += agree
        rows.append([one.text, "≥ {:.2f}".format(one.target), ratio_text(one.point, one.low, one.high),
                     one.verdict, ratio_text(two.point, two.low, two.high), two.verdict, "yes" if agree else "**no**"])
    print(table(["goal", "target", "first run", "verdict", "second run", "verdict", "same"], rows))
    share = same / len(first) if first else 0
    print("{} of {} goals ({:.0%}) got the same verdict twice (wanted: at least {:.0%}).".format(
        same, len(first), share, AGREEMENT))
    return 0 if share >= AGREEMENT else 1


if __name__ == "__main__":
    sys.exit(main())
