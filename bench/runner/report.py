#!/usr/bin/env python3
"""Turns bench/run's raw.tsv into latest.md and the data of the idle-scaling plot.

Each figure is the median over the repeats, with the range (min-max) beside
it, and its ratio to the best of the peers (libuv, asio, node) in the same cell.
"""
import argparse
import csv
import datetime
import os
import platform
import statistics

OURS = ["echo_poll", "echo_epoll", "echo_epoll_nocopy"]
PEERS = ["libuv", "asio", "node"]
FLOOR = "floor"
EVENT_SERVERS = ["echo_poll", "echo_epoll", "libuv", "asio", "node"]
WITH_NOCOPY = ["echo_poll", "echo_epoll", "echo_epoll_nocopy", "libuv", "asio", "node"]
ALL_SERVERS = WITH_NOCOPY + [FLOOR]
LABEL = {"floor": "blocking floor"}
THROUGHPUT_CONNECTIONS = [1, 100, 1000]
SIZES = [64, 1024, 4096]
IDLE_ACTIVE = [1, 100]
IDLE_COUNTS = [0, 1000, 10000]
RSS_LIMIT_KIB = 4 * 1024


def parse_arguments():
    # bench/run keeps its arguments in report_args, so that "report.py @report_args" redraws the report.
    parser = argparse.ArgumentParser(description=__doc__, fromfile_prefix_chars="@")
    for name in ["raw", "out", "plot-data", "pinning", "syscall-counter", "notes", "revision", "machine-load", "date"]:
        parser.add_argument("--" + name, default="")
    for name in ["repeats", "runs", "elapsed", "quick"]:
        parser.add_argument("--" + name, type=int, default=0)
    for name in ["duration", "warmup", "open-rate"]:
        parser.add_argument("--" + name, type=float, default=0.0)
    return parser.parse_args()


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


class Cell:
    """The runs of one server in one cell of one scenario."""

    def __init__(self, rows):
        self.rows = rows

    def statuses(self):
        return [row["status"] for row in self.rows]

    def values(self, field):
        found = []
        for row in self.rows:
            value = number(row.get(field))
            if value is not None and row["status"] in ("ok", "errors"):
                found.append(value)
        return found

    def median(self, field):
        found = self.values(field)
        return statistics.median(found) if found else None

    def span(self, field):
        found = self.values(field)
        return (min(found), max(found)) if found else None

    def only(self, status):
        return bool(self.rows) and all(row["status"] == status for row in self.rows)

    def trouble(self):
        """What went wrong in any run, for the reader to see beside the figure."""
        words = []
        failed = [row for row in self.rows if row["status"] not in ("ok", "na", "missing")]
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
    def __init__(self, path):
        self.cells = {}
        with open(path, newline="") as handle:
            for row in csv.DictReader(handle, delimiter="\t"):
                key = (row["scenario"], row["cell"], row["server"])
                self.cells.setdefault(key, []).append(row)

    def cell(self, scenario, cell, server):
        return Cell(self.cells.get((scenario, cell, server), []))

    def median(self, scenario, cell, server, field):
        return self.cell(scenario, cell, server).median(field)

    def best_peer(self, scenario, cell, field, higher_is_better):
        """The best peer's median and its name, or (None, None)."""
        candidates = []
        for server in PEERS:
            value = self.median(scenario, cell, server, field)
            if value is not None and value > 0:
                candidates.append((value, server))
        if not candidates:
            return None, None
        return (max if higher_is_better else min)(candidates)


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


def ratio_text(value, best, higher_is_better):
    if value is None or best is None or best == 0 or value == 0:
        return ""
    ratio = value / best if higher_is_better else best / value
    return "×{:.2f}".format(ratio)


def figure(results, scenario, cell, server, field, higher_is_better=True, with_ratio=True, scale=1.0):
    """'median (min–max) ×ratio-to-best-peer', or why there is none."""
    runs = results.cell(scenario, cell, server)
    if not runs.rows:
        return "—"
    if runs.only("na"):
        return "n/a (table limit)"
    if runs.only("missing"):
        return "missing"
    median = runs.median(field)
    if median is None:
        return "**failed** ({})".format(runs.trouble() or "no result")
    low, high = runs.span(field)
    text = short(median * scale)
    if len(runs.values(field)) > 1:
        text += " ({}–{})".format(short(low * scale), short(high * scale))
    if with_ratio:
        best, _ = results.best_peer(scenario, cell, field, higher_is_better)
        ratio = ratio_text(median, best, higher_is_better)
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


def label(server):
    return LABEL.get(server, server)


def machine_description():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as handle:
            for line in handle:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as handle:
            kib = int(handle.readline().split()[1])
            memory = ", {:.0f} GiB memory".format(kib / 1024 / 1024)
    except (OSError, ValueError, IndexError):
        pass
    return "{} cores ({}){}, Linux {}".format(os.cpu_count(), model, memory, platform.release())


def section_pingpong(results):
    rows = []
    floor = results.median("pingpong", "c1_s64", FLOOR, "rtt_per_s")
    for server in ALL_SERVERS:
        rate = results.median("pingpong", "c1_s64", server, "rtt_per_s")
        mean_us = 1e6 / rate if rate else None
        versus_floor = "×{:.2f}".format(floor / rate) if rate and floor else ""
        rows.append([label(server), figure(results, "pingpong", "c1_s64", server, "rtt_per_s"),
                     short(mean_us), figure(results, "pingpong", "c1_s64", server, "p99_us", False, False),
                     versus_floor])
    text = "## 1. Ping-pong: one connection, 64 B\n\n"
    text += "Round trips per second (higher is better), the mean round trip, p99 latency, and the round trip's\n"
    text += "length relative to the blocking floor (lower is better; the goal is ×1.2 or less).\n\n"
    return text + table(["server", "round trips/s (× best peer)", "mean round trip µs", "p99 µs",
                         "round trip vs floor"], rows)


def section_throughput(results):
    header = ["connections", "size"] + [label(s) for s in WITH_NOCOPY]
    rate_rows, p99_rows, cpu_rows = [], [], []
    for connections in THROUGHPUT_CONNECTIONS:
        for size in SIZES:
            cell = "c{}_s{}".format(connections, size)
            start = [str(connections), "{} B".format(size)]
            rate_rows.append(start + [figure(results, "throughput", cell, s, "rtt_per_s") for s in WITH_NOCOPY])
            p99_rows.append(start + [figure(results, "throughput", cell, s, "p99_us", False) for s in WITH_NOCOPY])
            cpu_rows.append(start + [figure(results, "throughput", cell, s, "cpu_us_per_rt", False)
                                     for s in WITH_NOCOPY])
    text = "## 2. Throughput: closed loop\n\n"
    text += "Round trips per second, median (range) and × the best peer (higher is better). The copy-free\n"
    text += "variant runs from 100 connections up.\n\n"
    text += table(header, rate_rows)
    text += "\np99 latency in µs in the same runs, × the best peer (above 1 is better than it):\n\n"
    text += table(header, p99_rows)
    text += "\nServer CPU time per round trip in µs (user + system, from /proc/PID/stat over the measured\n"
    text += "window), × the best peer (above 1 is cheaper than it):\n\n"
    text += table(header, cpu_rows)
    return text


def section_idle(results):
    header = ["active", "idle"] + [label(s) for s in EVENT_SERVERS]
    rows = []
    for active in IDLE_ACTIVE:
        for idle in IDLE_COUNTS:
            cell = "a{}_i{}".format(active, idle)
            rows.append([str(active), str(idle)] +
                        [figure(results, "idle", cell, s, "rtt_per_s") for s in EVENT_SERVERS])
    text = "## 3. Idle scaling: 64 B round trips with idle connections held open\n\n"
    text += "Round trips per second, × the best peer. echo_poll's table holds 1023 connections.\n"
    text += "Plot: [idle_scaling.png](idle_scaling.png).\n\n"
    return text + table(header, rows)


def section_burst(results):
    rows = []
    for server in EVENT_SERVERS:
        rows.append([label(server), figure(results, "burst", "b1000", server, "burst_ms", False)])
    text = "## 4. Burst: 1000 simultaneous connects\n\n"
    text += "Milliseconds from the first connect until every connection has had its reply, × the best peer\n"
    text += "(above 1 is faster than it).\n\n"
    return text + table(["server", "all served, ms"], rows)


def section_open(results, rate):
    rows = []
    for cell, title in (("nostall", "no"), ("stall", "one client never reads")):
        for server in EVENT_SERVERS:
            rows.append([title, label(server)] +
                        [figure(results, "open", cell, server, field, False, field == "p99_us")
                         for field in ("p50_us", "p99_us", "p999_us", "max_us")] +
                        [figure(results, "open", cell, server, "achieved_rate", True, False)])
    text = "## 5. Open loop: 100 connections, 64 B, {:.0f} messages/s in all\n\n".format(rate)
    text += "Half of echo_epoll's median peak at 100 connections of 64 B; latency from each message's scheduled\n"
    text += "send time, in µs (p99 × the best peer: above 1 is better than it).\n\n"
    return text + table(["stalled client", "server", "p50", "p99", "p99.9", "max", "achieved msgs/s"], rows)


def section_costs(results, counter):
    rows = []
    for server in ALL_SERVERS:
        def syscalls(cell):
            return figure(results, "syscalls", cell, server, "syscalls_per_rt", False)
        rss = [figure(results, "idle", "a1_i{}".format(idle), server, "rss_kib", False, scale=1 / 1024)
               if server in EVENT_SERVERS else "—" for idle in (0, 10000)]
        rows.append([label(server),
                     figure(results, "pingpong", "c1_s64", server, "cpu_us_per_rt", False),
                     figure(results, "throughput", "c100_s64", server, "cpu_us_per_rt", False)
                     if server != FLOOR else "—",
                     syscalls("c1_s64")] + [syscalls("c100_s{}".format(size)) for size in SIZES] + rss)
    text = "## 6. Costs: CPU time, system calls, memory\n\n"
    text += "CPU µs per round trip from /proc/PID/stat (user + system) over the measured window; system calls\n"
    text += "per round trip counted with {} over whole separate short runs; peak resident memory (VmRSS) in MiB with\n".format(
        counter)
    text += "1 active connection and 0 or 10000 idle ones. Ratios × the best peer (above 1 is cheaper).\n\n"
    return text + table(["server", "CPU µs/rt, ping-pong", "CPU µs/rt, 100 × 64 B", "syscalls/rt, ping-pong"] +
                        ["syscalls/rt, 100 × {}".format(size_text(size)) for size in SIZES] +
                        ["RSS MiB, 0 idle", "RSS MiB, 10000 idle"], rows)


def size_text(size):
    return "{} KiB".format(size // 1024) if size >= 1024 else "{} B".format(size)


def ratio_figure(ratio):
    if not ratio:
        return "—"
    return "{:.2f}".format(ratio) if ratio >= 0.1 else "{:.3f}".format(ratio)


def verdict(passed):
    if passed is None:
        return "—"
    return "PASS" if passed else "**MISS**"


def goal_rows(results):
    """(goal, measured, target, passed) for each goal of the benchmark."""
    rows = []
    # Round trips per second must beat the best peer by a tenth; p99 must be no worse.
    throughput_goals = (("rtt_per_s", True, "round trips/s", "≥ 1.10", lambda ratio: ratio >= 1.1),
                        ("p99_us", False, "p99", "≤ 1.00", lambda ratio: ratio <= 1.0))
    for metric, higher_is_better, label, target, meets in throughput_goals:
        for connections in THROUGHPUT_CONNECTIONS:
            for size in SIZES:
                cell = "c{}_s{}".format(connections, size)
                ours = results.median("throughput", cell, "echo_epoll", metric)
                best, peer = results.best_peer("throughput", cell, metric, higher_is_better)
                ratio = ours / best if ours and best else None
                rows.append(("{}, {} conn × {} B: echo_epoll / {}".format(label, connections, size, peer or "best peer"),
                             ratio_figure(ratio), target, meets(ratio) if ratio else None))
    for cell, title in (("nostall", "open loop"), ("stall", "open loop, one client never reads")):
        ours = results.median("open", cell, "echo_epoll", "p99_us")
        best, peer = results.best_peer("open", cell, "p99_us", False)
        ratio = ours / best if ours and best else None
        rows.append(("p99, {}: echo_epoll / {} ({} µs / {} µs)".format(title, peer or "best peer", short(ours),
                                                                    short(best)),
                     ratio_figure(ratio), "≤ 1.00", ratio <= 1.0 if ratio else None))
    ours = results.median("pingpong", "c1_s64", "echo_epoll", "rtt_per_s")
    floor = results.median("pingpong", "c1_s64", FLOOR, "rtt_per_s")
    ratio = floor / ours if ours and floor else None
    rows.append(("ping-pong round trip: echo_epoll / blocking floor",
                 ratio_figure(ratio), "≤ 1.20", ratio <= 1.2 if ratio else None))
    for active in IDLE_ACTIVE:
        none = results.median("idle", "a{}_i0".format(active), "echo_epoll", "rtt_per_s")
        many = results.median("idle", "a{}_i10000".format(active), "echo_epoll", "rtt_per_s")
        ratio = many / none if many and none else None
        rows.append(("round trips/s, {} active: 10000 idle / 0 idle (echo_epoll)".format(active),
                     ratio_figure(ratio), "≥ 0.90", ratio >= 0.9 if ratio else None))
    for size in SIZES:
        cell = "c100_s{}".format(size)
        ours = results.median("throughput", cell, "echo_epoll", "rtt_per_s")
        free = results.median("throughput", cell, "echo_epoll_nocopy", "rtt_per_s")
        ratio = ours / free if ours and free else None
        rows.append(("copy cost, 100 conn × {} B: echo_epoll / echo_epoll_nocopy".format(size),
                     ratio_figure(ratio), "≥ 0.90", ratio >= 0.9 if ratio else None))
    for active in IDLE_ACTIVE:
        rss = results.median("idle", "a{}_i10000".format(active), "echo_epoll", "rss_kib")
        rows.append(("resident memory, {} active + 10000 idle (echo_epoll)".format(active),
                     "{:.2f} MiB".format(rss / 1024) if rss else "—", "< 4 MiB",
                     rss < RSS_LIMIT_KIB if rss else None))
    return rows


def section_goals(results):
    rows = goal_rows(results)
    met = sum(1 for row in rows if row[3])
    missed = sum(1 for row in rows if row[3] is False)
    unknown = sum(1 for row in rows if row[3] is None)
    text = "## Goals\n\n"
    text += "{} met, {} missed, {} without a figure. Ratios of medians from this run.\n\n".format(met, missed, unknown)
    return text + table(["goal", "measured", "target", "verdict"],
                        [[goal, measured, target, verdict(passed)] for goal, measured, target, passed in rows])


def write_plot_data(results, path):
    with open(path, "w") as handle:
        columns = ["idle"] + ["{}_a{}".format(s, a) for a in IDLE_ACTIVE for s in EVENT_SERVERS]
        handle.write("# round trips per second (median) against idle connections, 64 B\n")
        handle.write("# " + "\t".join(columns) + "\n")
        for idle in IDLE_COUNTS:
            values = [str(idle)]
            for active in IDLE_ACTIVE:
                for server in EVENT_SERVERS:
                    value = results.median("idle", "a{}_i{}".format(active, idle), server, "rtt_per_s")
                    values.append("{:.0f}".format(value) if value else "NaN")
            handle.write("\t".join(values) + "\n")


def main():
    options = parse_arguments()
    results = Results(options.raw)
    now = options.date or datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    text = "# Benchmark: echo_poll and echo_epoll against libuv, Boost.Asio and Node.js\n\n"
    if options.quick:
        text += "**A --quick smoke run: one repeat of short runs; not for conclusions.**\n\n"
    text += "- Machine: {}.\n".format(machine_description())
    text += "- Date: {}; {} load runs in {} min {} s.\n".format(now, options.runs, options.elapsed // 60,
                                                              options.elapsed % 60)
    text += "- Cores: {}.\n".format(options.pinning)
    text += "- Load average (1, 5, 15 min) before / after: {}; other work on the machine adds noise.\n".format(
        options.machine_load or "unknown")
    text += "- Source: commit {}.\n".format(options.revision or "unknown")
    text += "\n## Method\n\n"
    text += ("Every server is single-threaded, started fresh for every run with standard output to /dev/null,\n"
             "and copies every chunk plus a newline there. The load generator echo_load checks every byte of\n"
             "every reply. Each cell runs {repeats} time(s), the servers taking turns (A B C A B C ...); figures are\n"
             "medians with the range (min–max) in parentheses. Closed-loop and open-loop runs measure {duration:g} s\n"
             "after {warmup:g} s of warm-up. The peers: libuv (one loop, 64 KiB read buffer), Boost.Asio (one\n"
             "io_context, async_read_some/async_write), Node.js net; the floor is a blocking server on one\n"
             "connection with no event loop; echo_epoll_nocopy is echo_epoll without the standard-output copy.\n"
             "× figures are ratios to the best peer in the same cell, oriented so that above 1 is better than it.\n"
             "⚠ marks runs whose echo_load exited non-zero (errors counted, no connection, timeout) or whose\n"
             "load generator reported itself saturated. Raw data: [raw.tsv](raw.tsv).\n\n").format(
                 repeats=options.repeats, duration=options.duration, warmup=options.warmup)
    text += section_goals(results) + "\n"
    text += section_pingpong(results) + "\n"
    text += section_throughput(results) + "\n"
    text += section_idle(results) + "\n"
    text += section_burst(results) + "\n"
    text += section_open(results, options.open_rate) + "\n"
    text += section_costs(results, options.syscall_counter or "nothing") + "\n"
    notes = [line for line in options.notes.split("\n") if line.strip()]
    if notes:
        text += "## Notes from the run\n\n" + "".join("- {}\n".format(line) for line in notes)
    with open(options.out, "w") as handle:
        handle.write(text)
    if options.plot_data:
        write_plot_data(results, options.plot_data)


if __name__ == "__main__":
    main()
