"""raw.tsv, one line per load run: where it ran, how it ended, echo_load's
result line and what bench/run watched beside it. The only place that names
the columns."""
import csv

PLACE = ("scenario", "cell", "server", "repeat", "order", "status", "exit")
# The keys of echo_load's "result k=v ..." line, in its order.
LOAD_FIELDS = ("mode", "connections", "idle", "size", "duration_s", "round_trips", "rtt_per_s", "mib_per_s",
               "p50_us", "p99_us", "p999_us", "max_us", "connect_ms", "errors", "saturated", "achieved_rate",
               "burst_ms")
WATCHED = ("cpu_us_per_rt", "syscalls_per_rt", "rss_kib")
# The machine during the run: the 1-minute load average at its start, the share
# of time stolen by the host over the run (all cores, and the server's core),
# whether that was heavy enough to leave the run out of verdicts, the cores the
# load generator kept busy, the cores other work kept busy beside it on its
# cores, and how many busy loops bench/run kept running (--background).
MACHINE = ("load1", "steal_pct", "server_steal_pct", "heavy_steal", "load_cores", "others_cores", "background")
COLUMNS = PLACE + LOAD_FIELDS + WATCHED + MACHINE
# Heavy steal: the hypervisor took more than this share of the run from the
# server's own core, or from the machine as a whole (where the load generator
# runs, which has cores to spare, hence the higher limit).
SERVER_STEAL_LIMIT_PCT = 5.0
MACHINE_STEAL_LIMIT_PCT = 15.0


def heavy_steal(row):
    """Whether a run had heavy steal, from its steal columns (not from the
    recorded flag, so that a report drawn again follows these limits)."""
    def share(column):
        try:
            return float(row.get(column) or 0)
        except ValueError:
            return 0.0
    return share("server_steal_pct") > SERVER_STEAL_LIMIT_PCT or share("steal_pct") > MACHINE_STEAL_LIMIT_PCT

# How a run ended; only "ok" and "errors" runs have figures.
# ("order" is the run's place among the servers in its cell and repeat.)
STATUS_OF_EXIT = {0: "ok", 1: "errors", 2: "noconnect"}
WITH_FIGURES = ("ok", "errors")
NOT_RUN = ("na", "missing")  # past echo_poll's table; the server is not there


def parse_result_line(text):
    """echo_load's machine-readable line as a dict, or {} if there is none."""
    for line in text.splitlines():
        if line.startswith("result "):
            return dict(pair.split("=", 1) for pair in line.split()[1:] if "=" in pair)
    return {}


class RawWriter:
    def __init__(self, path):
        self.handle = open(path, "w", newline="")
        self.writer = csv.DictWriter(self.handle, COLUMNS, delimiter="\t", lineterminator="\n",
                                     extrasaction="ignore")
        self.writer.writeheader()
        self.handle.flush()

    def record(self, row):
        self.writer.writerow({column: row.get(column, "") for column in COLUMNS})
        self.handle.flush()

    def close(self):
        self.handle.close()


def read_rows(path):
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))
