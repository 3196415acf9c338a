"""The two plots: round trips per second against connections, and against
idle connections held open. Python writes their data, one block per server,
and gnuplot draws them."""
import os
import subprocess

from scenarios import EVENT_SERVERS, IDLE_ACTIVE, IDLE_COUNTS, POLL_TABLE_LIMIT, THROUGHPUT_CONNECTIONS

HERE = os.path.dirname(os.path.abspath(__file__))
PLOT_SIZE = 64
ZERO_AT = 30  # where "0 idle" sits on the log axis, left of 100


def _blocks(results, servers, points):
    """One data block per server (gnuplot's 'index'): x and the median, NaN where none."""
    text = ""
    for server in servers:
        text += "# {}\n".format(server)
        for x, scenario, cell in points:
            value = results.median(scenario, cell, server, "rtt_per_s")
            text += "{}\t{}\n".format(x, "{:.0f}".format(value) if value else "NaN")
        text += "\n\n"
    return text


def write_data(results, results_dir):
    connections = [(c, "throughput", "c{}_s{}".format(c, PLOT_SIZE)) for c in THROUGHPUT_CONNECTIONS]
    with open(os.path.join(results_dir, "round_trips.tsv"), "w") as handle:
        handle.write("# round trips per second (median) against connections, {} B; one block per server\n"
                     .format(PLOT_SIZE))
        handle.write(_blocks(results, EVENT_SERVERS, connections))
    with open(os.path.join(results_dir, "idle_scaling.tsv"), "w") as handle:
        handle.write("# round trips per second (median) against idle connections (0 drawn at {}), 64 B;\n"
                     "# one block per server, the 1-active panel's first\n".format(ZERO_AT))
        for active in IDLE_ACTIVE:
            points = [(idle or ZERO_AT, "idle", "a{}_i{}".format(active, idle)) for idle in IDLE_COUNTS]
            handle.write(_blocks(results, EVENT_SERVERS, points))


def draw(results_dir, quick, log_path):
    """Draws both PNGs; False (told in the log) if gnuplot is missing or fails."""
    kind = " (a --quick smoke run: not for conclusions)" if quick else " (median of the repeats)"
    common = "servers='{}'; kind='{}'".format(" ".join(EVENT_SERVERS), kind)
    jobs = (("round_trips.gp", "round_trips", ""),
            ("idle_scaling.gp", "idle_scaling",
             "; zero_at={}; poll_limit={}; actives='{}'".format(ZERO_AT, POLL_TABLE_LIMIT,
                                                             " ".join(map(str, IDLE_ACTIVE)))))
    drawn = True
    with open(log_path, "w") as log:
        for script, name, extra in jobs:
            variables = "data='{0}/{1}.tsv'; out='{0}/{1}.png'; {2}{3}".format(results_dir, name, common, extra)
            try:
                result = subprocess.run(["gnuplot", "-e", variables, os.path.join(HERE, script)], stdout=log,
                                        stderr=log)
            except FileNotFoundError:
                log.write("no gnuplot: no plots\n")
                return False
            drawn = drawn and result.returncode == 0
    return drawn
