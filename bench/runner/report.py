#!/usr/bin/python3
"""Writes a results folder's report (latest.md) and plots from its raw.tsv and
run.json, both written by bench/run:

    bench/runner/report.py bench/results

Each figure is the median over the repeats with its range (min–max), and its
ratio to the best of the peers (libuv, asio, node) in the same cell."""
import json
import os
import platform
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import goals  # noqa: E402
import plots
import raw
from figures import Results, figure, ratio_text, short, size_text, table
from scenarios import (ALL_SERVERS, EVENT_SERVERS, IDLE_ACTIVE, IDLE_COUNTS, SERVERS, SIZES, SYSCALL_SIZES,
                       THROUGHPUT_CONNECTIONS, WITH_NOCOPY, label)

NOISE = "30%"
ORIENTATION = ("A × figure is a ratio to the best peer in the same cell, turned so that **above 1 is better** than\n"
               "that peer, even for latency, CPU time and system calls, where the smaller figure wins. With several\n"
               "repeats, \"paired\" is the median of the ratios taken within each repeat.\n")


def machine_description():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as handle:
            model = next((line.split(":", 1)[1].strip() for line in handle if line.startswith("model name")), model)
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as handle:
            memory = ", {:.0f} GiB memory".format(int(handle.readline().split()[1]) / 1024 / 1024)
    except (OSError, ValueError, IndexError):
        pass
    return "{} cores ({}){}, Linux {}".format(os.cpu_count(), model, memory, platform.release())


def write_run(results_dir, run):
    with open(os.path.join(results_dir, "run.json"), "w") as handle:
        json.dump(run, handle, indent=1, ensure_ascii=False)
        handle.write("\n")


def rate(results, cell, server):
    return results.median("throughput", cell, server, "rtt_per_s")


def intro(results, run):
    """A few plain sentences: what was measured, what it shows, how far to trust it."""
    text = ("Each server here does one job: every message a client sends comes straight back upper-cased. Each\n"
            "was started fresh for every run, alone on one core, and driven over loopback by echo_load, which\n"
            "checks every byte it gets back. The main figure is **round trips per second**: one message out and\n"
            "its whole echo back, on every connection at once. Beside it: latency, server CPU time and system\n"
            "calls per round trip, and memory.\n\n")
    cell = "c100_s64"
    best, peer = results.best_peer("throughput", cell, "rtt_per_s", True)
    named = [(server, rate(results, cell, server)) for server in ("echo_poll", "echo_epoll", "echo_uring")
             if rate(results, cell, server)]
    if best and named:
        text += "With 100 connections of 64 B, {} made {} round trips per second".format(named[0][0],
                                                                                       short(named[0][1]))
        text += "".join(", {} {}".format(server, short(value)) for server, value in named[1:])
        text += ", and the best peer ({}) {}. ".format(peer, short(best))
    for server in ("echo_epoll", "echo_uring"):
        of_medians, paired = results.ratios_to_best_peer("throughput", cell, server, "rtt_per_s", True)
        if of_medians:
            text += "{} did {} the best peer's. ".format(server, ratio_text(of_medians, paired))
    if not results.runs("throughput", cell, "echo_uring").values("rtt_per_s"):
        text += "echo_uring has no figures in this run. "
    text += "\n\n" + ORIENTATION + "\n"
    poll_none = results.median("idle", "a1_i0", "echo_poll", "rtt_per_s")
    poll_many = results.median("idle", "a1_i1000", "echo_poll", "rtt_per_s")
    epoll_many = results.median("idle", "a1_i1000", "echo_epoll", "rtt_per_s")
    epoll_none = results.median("idle", "a1_i0", "echo_epoll", "rtt_per_s")
    if poll_none and poll_many and epoll_none and epoll_many:
        text += ("poll(2) hands the kernel the whole table at every wake-up, epoll and io_uring only what is ready:\n"
                 "with 1000 idle connections open, one active client of echo_poll got {:.2f} of the round trips it\n"
                 "got with none, one of echo_epoll {:.2f}. ").format(poll_many / poll_none, epoll_many / epoll_none)
    calls = {s: results.median("syscalls", "c100_s64", s, "syscalls_per_rt") for s in ("echo_epoll", "echo_uring")}
    if calls["echo_epoll"]:
        text += "At 100 connections × 64 B echo_epoll made {} system calls per round trip".format(
            short(calls["echo_epoll"]))
        if calls["echo_uring"]:
            text += ", echo_uring {}: io_uring queues its reads and sends and hands them over in one call".format(
                short(calls["echo_uring"]))
        text += ".\n\n"
    text += ("**How far to trust a figure:** this ran on a shared machine; noise moves a cell by up to {} between\n"
             "runs. Compare figures of the same run only, look at the ranges, and take a ratio between 0.9 and 1.1\n"
             "for a tie.\n\n").format(NOISE)
    if run.get("quick"):
        text += "**A --quick smoke run: one repeat of short runs; not for conclusions.**\n\n"
    return text


def method(run):
    text = "## Machine and method\n\n"
    text += "- Machine: {}.\n".format(run.get("machine") or machine_description())
    text += "- Date: {}; {} load runs in {} min {} s.\n".format(run.get("date", "unknown"), run.get("runs", 0),
                                                              run.get("elapsed_s", 0) // 60,
                                                              run.get("elapsed_s", 0) % 60)
    text += "- Cores: {}.\n".format(run.get("pinning", "unknown"))
    text += "- Load average (1, 5, 15 min) before / after: {}; other work on the machine adds noise.\n".format(
        run.get("machine_load", "unknown"))
    text += "- Source: commit {}.\n\n".format(run.get("revision", "unknown"))
    text += ("Every server is single-threaded, started fresh for every run with standard output to /dev/null,\n"
             "and copies every chunk plus a newline there. Each cell ran {repeats} time(s), the servers taking\n"
             "turns within each repeat (A B C ... A B C); figures are medians with the range (min–max) in\n"
             "parentheses. Closed-loop and open-loop runs measure {duration:g} s after {warmup:g} s of warm-up.\n"
             "⚠ marks runs whose echo_load exited non-zero (errors counted, no connection, timeout) or whose\n"
             "load generator reported itself saturated. Raw data: [raw.tsv](raw.tsv), with the run's settings in\n"
             "[run.json](run.json). The servers:\n\n").format(repeats=run.get("repeats", 0),
                                                             duration=run.get("duration", 0),
                                                             warmup=run.get("warmup", 0))
    text += "".join("- {}: {}.\n".format(label(s.name), s.about) for s in SERVERS)
    return text


def section_connections(results):
    rows = [[label(s)] + [figure(results, "throughput", "c{}_s64".format(c), s, "rtt_per_s")
                          for c in THROUGHPUT_CONNECTIONS] for s in EVENT_SERVERS]
    text = "## 1. Round trips per second against connections, 64 B\n\n"
    text += "![Round trips per second against connections](round_trips.png)\n\n"
    text += ("Every connection keeps one message in flight. With one connection the server mostly waits for the\n"
             "next message; with more, each wake-up finds more work. × the best peer, above 1 is better.\n\n")
    return text + table(["server"] + ["{} conn".format(c) for c in THROUGHPUT_CONNECTIONS], rows)


def section_pingpong(results):
    rows = []
    floor = results.median("pingpong", "c1_s64", "floor", "rtt_per_s")
    for server in ALL_SERVERS:
        rate_ = results.median("pingpong", "c1_s64", server, "rtt_per_s")
        versus = "×{:.2f}".format(rate_ / floor) if rate_ and floor else ""
        rows.append([label(server), figure(results, "pingpong", "c1_s64", server, "rtt_per_s"),
                     short(1e6 / rate_ if rate_ else None),
                     figure(results, "pingpong", "c1_s64", server, "p99_us", False, False), versus])
    text = "## 2. Ping-pong: one connection, 64 B, one message at a time\n\n"
    text += ("The same load as the 1-connection × 64 B cell of the throughput table, in runs of its own that\n"
             "take in the copy-free variant and the blocking floor too. The two tables differ only in when the\n"
             "runs were made: the gap between them is the machine's noise, not a difference in the load.\n"
             "Round trips per second (× the best peer, above 1 is better), the mean round trip, p99 latency,\n"
             "and round trips per second × the blocking floor's (above 1 is better).\n\n")
    return text + table(["server", "round trips/s", "mean round trip µs", "p99 µs", "× floor"], rows)


def section_throughput(results):
    header = ["connections", "size"] + [label(s) for s in WITH_NOCOPY]
    tables = {"rtt_per_s": [], "p99_us": [], "cpu_us_per_rt": []}
    for connections in THROUGHPUT_CONNECTIONS:
        for size in SIZES:
            cell = "c{}_s{}".format(connections, size)
            start = [str(connections), size_text(size)]
            for field, rows in tables.items():
                rows.append(start + [figure(results, "throughput", cell, s, field, field == "rtt_per_s")
                                     for s in WITH_NOCOPY])
    text = "## 3. Throughput: closed loop\n\n"
    text += ("Round trips per second, median (range) and × the best peer (above 1 is better). The copy-free\n"
             "variant runs from 100 connections up.\n\n")
    text += table(header, tables["rtt_per_s"])
    text += "\np99 latency in µs in the same runs, × the best peer (above 1 is better: a shorter p99):\n\n"
    text += table(header, tables["p99_us"])
    text += ("\nServer CPU time per round trip in µs (user + system, from /proc/PID/stat over the measured\n"
             "window), × the best peer (above 1 is better: cheaper):\n\n")
    return text + table(header, tables["cpu_us_per_rt"])


def section_idle(results):
    rows = [[str(active), str(idle)] + [figure(results, "idle", "a{}_i{}".format(active, idle), s, "rtt_per_s")
                                        for s in EVENT_SERVERS]
            for active in IDLE_ACTIVE for idle in IDLE_COUNTS]
    text = "## 4. Idle scaling: 64 B round trips with idle connections held open\n\n"
    text += "![Round trips per second against idle connections](idle_scaling.png)\n\n"
    text += ("Round trips per second, × the best peer (above 1 is better). echo_poll's table holds 1023\n"
             "connections: past that its cells are n/a.\n\n")
    return text + table(["active", "idle"] + [label(s) for s in EVENT_SERVERS], rows)


def section_burst(results):
    rows = [[label(s), figure(results, "burst", "b1000", s, "burst_ms", False)] for s in EVENT_SERVERS]
    text = "## 5. Burst: 1000 simultaneous connects\n\n"
    text += ("Milliseconds from the first connect until every connection has had its reply, × the best peer\n"
             "(above 1 is better: faster).\n\n")
    return text + table(["server", "all served, ms"], rows)


def section_open(results, open_rate):
    rows = []
    for cell, title in (("nostall", "no"), ("stall", "one client never reads")):
        for server in EVENT_SERVERS:
            rows.append([title, label(server)] +
                        [figure(results, "open", cell, server, field, False, field == "p99_us")
                         for field in ("p50_us", "p99_us", "p999_us", "max_us")] +
                        [figure(results, "open", cell, server, "achieved_rate", True, False)])
    text = "## 6. Open loop: 100 connections, 64 B, {:.0f} messages/s in all\n\n".format(open_rate)
    text += ("Half of echo_epoll's median peak at 100 connections of 64 B; latency from each message's scheduled\n"
             "send time, in µs (p99 × the best peer: above 1 is better).\n\n")
    return text + table(["stalled client", "server", "p50", "p99", "p99.9", "max", "achieved msgs/s"], rows)


def section_costs(results, counter):
    rows = []
    for server in ALL_SERVERS:
        def calls(cell):
            return figure(results, "syscalls", cell, server, "syscalls_per_rt", False)
        rss = [figure(results, "idle", "a1_i{}".format(idle), server, "rss_kib", False, scale=1 / 1024)
               if server in EVENT_SERVERS else "—" for idle in (0, 10000)]
        rows.append([label(server), figure(results, "pingpong", "c1_s64", server, "cpu_us_per_rt", False),
                     figure(results, "throughput", "c100_s64", server, "cpu_us_per_rt", False)
                     if server != "floor" else "—", calls("c1_s64")] +
                    [calls("c100_s{}".format(size)) for size in SYSCALL_SIZES] + rss)
    text = "## 7. Costs: CPU time, system calls, memory\n\n"
    text += ("CPU µs per round trip from /proc/PID/stat (user + system) over the measured window; system calls\n"
             "per round trip counted with {} over whole separate short runs; peak resident memory (VmRSS) in MiB\n"
             "with 1 active connection and 0 or 10000 idle ones. × the best peer, above 1 is better (cheaper).\n\n"
             ).format(counter)
    return text + table(["server", "CPU µs/rt, ping-pong", "CPU µs/rt, 100 × 64 B", "syscalls/rt, ping-pong"] +
                        ["syscalls/rt, 100 × {}".format(size_text(size)) for size in SYSCALL_SIZES] +
                        ["RSS MiB, 0 idle", "RSS MiB, 10000 idle"], rows)


def render(results, run):
    text = "# Benchmark: echo_poll, echo_epoll and echo_uring against libuv, Boost.Asio and Node.js\n\n"
    text += intro(results, run)
    text += goals.section(results) + "\n"
    text += method(run) + "\n"
    text += section_connections(results) + "\n"
    text += section_pingpong(results) + "\n"
    text += section_throughput(results) + "\n"
    text += section_idle(results) + "\n"
    text += section_burst(results) + "\n"
    text += section_open(results, run.get("open_rate", 0)) + "\n"
    text += section_costs(results, run.get("syscall_counter") or "nothing")
    notes = [line for line in run.get("notes", []) if line.strip()]
    if notes:
        text += "\n## Notes from the run\n\n" + "".join("- {}\n".format(line) for line in notes)
    return text


def redraw(results_dir, gnuplot_log):
    """latest.md and both plots from the folder's raw.tsv and run.json."""
    with open(os.path.join(results_dir, "run.json")) as handle:
        run = json.load(handle)
    results = Results(raw.read_rows(os.path.join(results_dir, "raw.tsv")))
    with open(os.path.join(results_dir, "latest.md"), "w") as handle:
        handle.write(render(results, run))
    plots.write_data(results, results_dir)
    if not plots.draw(results_dir, run.get("quick"), gnuplot_log):
        print("report: the plots could not be drawn (see {})".format(gnuplot_log), file=sys.stderr)


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    results_dir = sys.argv[1]
    redraw(results_dir, os.path.join(tempfile.gettempdir(), "upecho-gnuplot.log"))


if __name__ == "__main__":
    main()
