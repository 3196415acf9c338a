"""The four plots: round trips per second against connections (with the
range as error bars), round trips per second against idle connections held
open, system calls and CPU time per round trip against idle connections, and
round trips per second against cores.
Python writes their data, one block per server, and gnuplot draws them. A
plot with a panel the run has no points for (the idle ones in a --goals run)
is neither written nor drawn, and an old picture of it is taken away."""
import os
import subprocess

from scenarios import (EVENT_SERVERS, IDLE_ACTIVE, IDLE_COUNTS, POLL_TABLE_LIMIT, SCALING_SERVERS, SCALING_SIZES,
                       THROUGHPUT_CONNECTIONS, scaling_cell_name)

HERE = os.path.dirname(os.path.abspath(__file__))
PLOT_SIZE = 64
ZERO_AT = 30  # where "0 idle" sits on the log axis, left of 100


def _value(value, digits=0):
    return "{:.{}f}".format(value, digits) if value is not None else "NaN"


def _blocks(results, servers, points, field="rtt_per_s", digits=0, with_range=False):
    """One data block per server (gnuplot's 'index'): x, the median and, with
    `with_range`, the lowest and highest run; NaN where there is none."""
    text = ""
    for server in servers:
        text += "# {}\n".format(server)
        for x, scenario, cell in points:
            runs = results.runs(scenario, cell, server)
            values = runs.values(field)
            line = [str(x), _value(runs.median(field), digits)]
            if with_range:
                line += [_value(min(values), digits) if values else "NaN",
                         _value(max(values), digits) if values else "NaN"]
            text += "\t".join(line) + "\n"
        text += "\n\n"
    return text


def _workers(results):
    return sorted({int(cell.split("_", 1)[0][1:]) for scenario, cell, _ in results.cells if scenario == "scaling"})


def _points(results):
    """{plot: (header, [(points, field, digits, with_range), ...])}: every data block set of every plot;
    each set is drawn for the plot's servers (SERVERS_OF)."""
    connections = [(c, "throughput", "c{}_s{}".format(c, PLOT_SIZE)) for c in THROUGHPUT_CONNECTIONS]
    idle = [[(idle or ZERO_AT, "idle", "a{}_i{}".format(active, idle)) for idle in IDLE_COUNTS]
            for active in IDLE_ACTIVE]
    calls = [(idle or ZERO_AT, "syscalls", "a1_i{}".format(idle) if idle else "c1_s64") for idle in IDLE_COUNTS]
    cpu = [(idle or ZERO_AT, "idle", "a1_i{}".format(idle)) for idle in IDLE_COUNTS]
    return {
        "round_trips": ("# round trips per second against connections, {} B: connections, median, lowest, highest;\n"
                        "# one block per server\n".format(PLOT_SIZE),
                        [(connections, "rtt_per_s", 0, True)]),
        "idle_scaling": ("# round trips per second (median) against idle connections (0 drawn at {}), 64 B;\n"
                         "# one block per server, the 1-active panel's first\n".format(ZERO_AT),
                         [(points, "rtt_per_s", 0, False) for points in idle]),
        "idle_costs": ("# 1 active connection, 64 B: system calls per round trip (median), then server CPU µs per\n"
                       "# round trip (median), against idle connections (0 drawn at {}); one block per server\n"
                       .format(ZERO_AT),
                       [(calls, "syscalls_per_rt", 3, False), (cpu, "cpu_us_per_rt", 2, False)]),
        "scaling": ("# round trips per second against cores (workers), 1000 connections: workers, median, lowest,\n"
                    "# highest; one block per server, the 64 B panel's first\n",
                    [([(w, "scaling", scaling_cell_name(w, size)) for w in _workers(results)], "rtt_per_s", 0, True)
                     for size in SCALING_SIZES]),
    }


SERVERS_OF = {"scaling": SCALING_SERVERS}


def with_points(results):
    """The names of the plots with a point in each of their panels in this run (gnuplot fails on an empty one)."""
    def has_point(name, points, field):
        return any(results.median(scenario, cell, server, field) is not None
                   for _, scenario, cell in points for server in SERVERS_OF.get(name, EVENT_SERVERS))
    return {name for name, (_, sets) in _points(results).items()
            if sets and all(has_point(name, points, field) for points, field, _, _ in sets)}


def write_data(results, results_dir):
    """Writes the data of every plot with points, removes what an earlier run left of the others;
    returns the names of the plots written."""
    written = with_points(results)
    for name, (header, sets) in _points(results).items():
        if name not in written:
            for ending in (".tsv", ".png"):
                if os.path.exists(os.path.join(results_dir, name + ending)):
                    os.remove(os.path.join(results_dir, name + ending))
            continue
        with open(os.path.join(results_dir, name + ".tsv"), "w") as handle:
            handle.write(header)
            for points, field, digits, with_range in sets:
                handle.write(_blocks(results, SERVERS_OF.get(name, EVENT_SERVERS), points, field, digits, with_range))
    return written


def draw(results_dir, quick, log_path, names):
    """Draws the PNGs of the plots named; False (told in the log) if gnuplot is missing or fails."""
    kind = " (a --quick smoke run: not for conclusions)" if quick else " (median of the repeats)"
    common = "servers='{}'; kind='{}'".format(" ".join(EVENT_SERVERS), kind)
    idle = "; zero_at={}; poll_limit={}".format(ZERO_AT, POLL_TABLE_LIMIT)
    jobs = (("round_trips.gp", "round_trips", ""),
            ("idle_scaling.gp", "idle_scaling", idle + "; actives='{}'".format(" ".join(map(str, IDLE_ACTIVE)))),
            ("idle_costs.gp", "idle_costs", idle),
            ("scaling.gp", "scaling", "; servers='{}'; sizes='{}'".format(" ".join(SCALING_SERVERS),
                                                                          " ".join(map(str, SCALING_SIZES)))))
    drawn = True
    with open(log_path, "w") as log:
        for script, name, extra in (job for job in jobs if job[1] in names):
            variables = "data='{0}/{1}.tsv'; out='{0}/{1}.png'; {2}{3}".format(results_dir, name, common, extra)
            try:
                result = subprocess.run(["gnuplot", "-e", variables, os.path.join(HERE, script)], stdout=log,
                                        stderr=log)
            except FileNotFoundError:
                log.write("no gnuplot: no plots\n")
                return False
            drawn = drawn and result.returncode == 0
    return drawn
