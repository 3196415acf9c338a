#!/usr/bin/python3
"""Two servers of one run set against each other, cell by cell: the
geometric mean of their round trips per second paired within each repeat,
with the same 90 % interval as the goals' verdicts, the ratio of each half
of the run, and the machine's state beside it:

    bench/runner/paired.py RUN SERVER REFERENCE

RUN is a results folder, e.g. of bench/run --servers echo_uring,echo_epoll;
a run made with --background N --alternate is split into the repeats
without the busy loops and those with them."""
import os
import statistics
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import raw  # noqa: E402
from figures import Results, geometric_mean, halves, number, ratio_text, short, table  # noqa: E402

FIELD = "rtt_per_s"


def middle(rows, field):
    values = [number(row.get(field)) for row in rows]
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def text(value, digits=2):
    return "" if value is None else "{:.{}f}".format(value, digits)


def lines(rows, server, reference, state):
    results = Results(rows)
    found = []
    for scenario, cell in sorted({(row["scenario"], row["cell"]) for row in rows}):
        series = results.paired_series((scenario, cell, server, FIELD), (scenario, cell, reference, FIELD), True)
        if not series:
            continue
        point, low, high = results.paired((scenario, cell, server, FIELD), (scenario, cell, reference, FIELD), True)
        first, second = (geometric_mean([ratio for _, ratio in half]) if half else None for half in halves(series))
        mine = [r for r in rows if (r["scenario"], r["cell"]) == (scenario, cell)]
        found.append([cell, state, str(len(series)), ratio_text(point, low, high),
                      "{} / {}".format(text(first), text(second)),
                      short(results.median(scenario, cell, server, FIELD)),
                      short(results.median(scenario, cell, reference, FIELD)),
                      "{} / {}".format(text(results.median(scenario, cell, server, "cpu_us_per_rt"), 1),
                                       text(results.median(scenario, cell, reference, "cpu_us_per_rt"), 1)),
                      text(middle(mine, "load1")), text(middle(mine, "steal_pct")),
                      text(middle(mine, "server_steal_pct")), text(middle(mine, "others_cores"))])
    return found


def main():
    if len(sys.argv) != 4 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    folder, server, reference = sys.argv[1:]
    rows = raw.read_rows(os.path.join(folder, "raw.tsv"))
    quiet = [row for row in rows if (row.get("background") or "0") == "0"]
    busy = [row for row in rows if (row.get("background") or "0") != "0"]
    found = lines(quiet, server, reference, "no busy loops")
    if busy:
        found += lines(busy, server, reference, "{} busy loops".format(busy[0]["background"]))
    header = ["cell", "background", "pairs", "{} / {}".format(server, reference), "halves",
              server + " rt/s", reference + " rt/s", "CPU µs / rt", "load avg", "steal %", "server steal %", "others' cores"]
    print(table(header, found))
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main())
