#!/usr/bin/python3
"""Writes a results folder's report (latest.md) and plots from its raw.tsv and
run.json, both written by bench/run:

    bench/runner/report.py bench/results

Each figure is the median over the repeats with its range (min–max), and its
ratio to the best of the peers (libuv, asio, node) in the same cell, paired
within each repeat, with its 90 % confidence interval."""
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
from scenarios import (ALL_SERVERS, EVENT_SERVERS, IDLE_ACTIVE, IDLE_COUNTS, OURS, SCALING_CONNECTIONS,
                       SCALING_SERVERS, SCALING_SIZES, SERVERS, SIZES, SYSCALL_SIZES, THROUGHPUT_CONNECTIONS,
                       WITH_NOCOPY, label, scaling_cell_name)

NOISE = "30%"
ORIENTATION = ("A × figure is a ratio to the best peer in the same cell (the peer with the best median), turned so\n"
               "that **above 1 is better** than that peer, even for latency, CPU time and system calls, where the\n"
               "smaller figure wins. It is the geometric mean of the ratios paired within each repeat; the brackets\n"
               "hold its 90 % confidence interval, a bootstrap over the repeats and over blocks of consecutive ones,\n"
               "whichever is wider. An interval that holds 1 is a tie.\n")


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
    """What a student learns here, in a few plain sentences, then how far to trust it."""
    text = ("Each server here does one job: every message a client sends comes straight back upper-cased. Each\n"
            "was started fresh for every run, alone on one core, and driven over loopback by echo_load, which\n"
            "checks every byte it gets back. The three servers of this project differ only in how they wait:\n"
            "echo_poll hands the kernel its whole table of connections with every poll(2), echo_epoll keeps an\n"
            "epoll instance that reports only the ready ones, and echo_uring queues its reads and sends to the\n"
            "kernel with io_uring and collects their completions.\n\n")
    text += "### What the waits cost\n\n"
    one = [(s, results.median("pingpong", "c1_s64", s, "rtt_per_s")) for s in OURS]
    if all(value for _, value in one):
        text += ("On one connection the server mostly waits for the client: ping-pong made {} round trips per\n"
                 "second with echo_poll, {} with echo_epoll and {} with echo_uring, and a blocking server with no\n"
                 "event loop made {}. The wait does not matter when there is one thing to wait for. ").format(
            *[short(v) for _, v in one], short(results.median("pingpong", "c1_s64", "floor", "rtt_per_s")))
    many = [(s, rate(results, "c100_s64", s)) for s in OURS]
    if all(value for _, value in many):
        text += ("With 100 connections of 64 B each wake-up finds more work: {} for echo_poll, {} for echo_epoll,\n"
                 "{} for echo_uring.").format(*[short(v) for _, v in many])
    text += "\n\n"
    calls = {s: results.median("syscalls", "c100_s64", s, "syscalls_per_rt") for s in OURS}
    cpu = {s: results.median("throughput", "c100_s64", s, "cpu_us_per_rt") for s in OURS}
    if all(calls.values()):
        text += ("**System calls per round trip** (100 connections × 64 B): echo_poll {}, echo_epoll {}, echo_uring\n"
                 "{}. A readiness loop pays a receive and a send per message plus a share of a wait; io_uring\n"
                 "hands over many queued operations in one call. ").format(*[short(calls[s]) for s in OURS])
    if all(cpu.values()):
        text += ("**Server CPU time per round trip**: {} µs, {} µs and {} µs: fewer calls is not the same as\n"
                 "less work, since the kernel's TCP path costs the same for all three.").format(
            *[short(cpu[s]) for s in OURS])
    text += "\n\n### Idle connections\n\n"
    poll_none = results.median("idle", "a1_i0", "echo_poll", "rtt_per_s")
    poll_many = results.median("idle", "a1_i1000", "echo_poll", "rtt_per_s")
    epoll_many = results.median("idle", "a1_i1000", "echo_epoll", "rtt_per_s")
    epoll_none = results.median("idle", "a1_i0", "echo_epoll", "rtt_per_s")
    if poll_none and poll_many and epoll_none and epoll_many:
        text += ("With 1000 idle connections held open, one active client of echo_poll got {:.2f} of the round trips\n"
                 "it got with none, one of echo_epoll {:.2f}. ").format(poll_many / poll_none, epoll_many / epoll_none)
        poll_cpu = [results.median("idle", "a1_i{}".format(i), "echo_poll", "cpu_us_per_rt") for i in (0, 1000)]
        poll_calls = [results.median("syscalls", c, "echo_poll", "syscalls_per_rt") for c in ("c1_s64", "a1_i1000")]
        if all(poll_cpu) and all(poll_calls):
            text += ("echo_poll makes about as many system calls per round trip with them ({} against {}), but each\n"
                     "poll(2) walks the whole table: its CPU time per round trip grows from {} µs to {} µs. ").format(
                short(poll_calls[1]), short(poll_calls[0]), short(poll_cpu[0]), short(poll_cpu[1]))
        text += "See section 4 and its plots.\n\n"
    else:
        text += "This run has no idle-scaling figures.\n\n"
    text += ORIENTATION + "\n"
    text += ("**How far to trust a figure:** this ran on a shared machine; noise moves a cell by up to {} between\n"
             "runs. Compare figures of the same run only, look at the ranges and the intervals.\n\n").format(NOISE)
    if run.get("quick"):
        text += "**A --quick smoke run: one repeat of short runs; not for conclusions.**\n\n"
    if run.get("goals"):
        text += ("**A --goals run: only the cells the project's goals are judged in; the other sections are "
                 "empty.**\n\n")
    return text


def steal_summary(results):
    rows = [row for runs in results.cells.values() for row in runs if row.get("steal_pct")]
    if not rows:
        return "This run has no steal figures."
    stolen = sorted(float(row["server_steal_pct"] or 0) for row in rows)
    loads = sorted(float(row["load1"]) for row in rows if row.get("load1"))
    heavy = sum(1 for row in rows if raw.heavy_steal(row))
    text = "In this run {} of {} runs had heavy steal; steal on the server's core was at most {:.1f} %".format(
        heavy, len(rows), stolen[-1])
    if loads:
        text += ", the load average {:.1f} to {:.1f}".format(loads[0], loads[-1])
    others = sorted(float(row["others_cores"]) for row in rows if row.get("others_cores"))
    used = sorted(float(row["load_cores"]) for row in rows if row.get("load_cores"))
    if others and used:
        text += ("; the load generator kept {:.1f} to {:.1f} cores busy and other work {:.1f} to {:.1f} more of"
                 " its cores (median {:.1f})").format(used[0], used[-1], others[0], others[-1],
                                                      others[len(others) // 2])
    return text + "."


def method(results, run):
    text = "## Machine and method\n\n"
    text += "- Machine: {}.\n".format(run.get("machine") or machine_description())
    text += "- Date: {}; {} load runs in {} min {} s.\n".format(run.get("date", "unknown"), run.get("runs", 0),
                                                              run.get("elapsed_s", 0) // 60,
                                                              run.get("elapsed_s", 0) % 60)
    text += "- Cores: {}.\n".format(run.get("pinning", "unknown"))
    text += "- Load average (1, 5, 15 min) before / after: {}; other work on the machine adds noise.\n".format(
        run.get("machine_load", "unknown"))
    text += "- Source: commit {}.\n".format(run.get("revision", "unknown"))
    if run.get("seed") is not None:
        text += ("- Servers' order within each cell of each repeat: shuffled from seed {} (raw.tsv's `order`).\n"
                 .format(run["seed"]))
    else:
        text += "- Servers' order within each cell of each repeat: the same every time (a run from before the shuffle).\n"
    text += ("- Steal time (/proc/stat), the 1-minute load average, the cores the load generator kept busy and\n"
             "  the cores other work kept busy beside it are recorded for every run (raw.tsv's `steal_pct`,\n"
             "  `server_steal_pct`, `load1`, `load_cores`, `others_cores`; `background`: busy loops this run kept\n"
             "  going itself); a run with more than {:g} % stolen from the server's\n"
             "  core or {:g} % from the whole machine is marked \"heavy steal\" in the tables and left out of\n"
             "  ratios and verdicts. {}\n\n").format(raw.SERVER_STEAL_LIMIT_PCT, raw.MACHINE_STEAL_LIMIT_PCT,
                                                    steal_summary(results))
    text += ("Every server is single-threaded, started fresh for every run with standard output to /dev/null,\n"
             "and copies every chunk plus a newline there. Each cell ran {repeats} time(s), the servers taking\n"
             "turns within each repeat; figures are medians with the range (min–max) in parentheses, ratios\n"
             "paired within each repeat with a 90 % bootstrap interval. Closed-loop and open-loop runs measure\n"
             "{duration:g} s after {warmup:g} s of warm-up; CPU time and system calls are counted over the middle\n"
             "80 % of the measured time. ⚠ marks runs whose echo_load exited non-zero (errors counted, no\n"
             "connection, timeout), whose load generator reported itself saturated, or with heavy steal. Raw data: [raw.tsv](raw.tsv), with the run's settings in\n"
             "[run.json](run.json). The servers:\n\n").format(repeats=run.get("repeats", 0),
                                                             duration=run.get("duration", 0),
                                                             warmup=run.get("warmup", 0))
    text += "".join("- {}: {}.\n".format(label(s.name), s.about) for s in SERVERS)
    if run.get("goals"):
        counts = {}
        for (scenario, cell, _), rows in results.cells.items():
            repeats = {row["repeat"] for row in rows}
            counts["{} {}".format(scenario, cell)] = max(counts.get("{} {}".format(scenario, cell), 0), len(repeats))
        text += ("\nA --goals run: every goal cell ran {} times, then the cells with a goal still undecided ran\n"
                 "again while its budget of load-run time lasted. Repeats per cell: {}.\n").format(
            run.get("repeats", 0), ", ".join("{} {}".format(cell, n) for cell, n in sorted(counts.items())))
    return text


def picture(results, name, caption):
    """The link to one of the plots, or nothing where the run drew none (plots.with_points)."""
    return "![{}]({}.png)\n\n".format(caption, name) if name in plots.with_points(results) else ""


def section_connections(results):
    rows = [[label(s)] + [figure(results, "throughput", "c{}_s64".format(c), s, "rtt_per_s")
                          for c in THROUGHPUT_CONNECTIONS] for s in EVENT_SERVERS]
    text = "## 1. Round trips per second against connections, 64 B\n\n"
    text += picture(results, "round_trips", "Round trips per second against connections")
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
    text += picture(results, "idle_scaling", "Round trips per second against idle connections")
    text += ("Round trips per second, × the best peer (above 1 is better). echo_poll's table holds 1023\n"
             "connections: past that its cells are n/a.\n\n")
    text += table(["active", "idle"] + [label(s) for s in EVENT_SERVERS], rows)
    text += "\n### What a round trip costs with idle connections held open\n\n"
    text += picture(results, "idle_costs", "System calls and CPU time per round trip against idle connections")
    text += ("One active connection of 64 B. System calls per round trip (counted in runs of their own, the\n"
             "0-idle point from the ping-pong-like cell of section 7), then server CPU µs per round trip (in the\n"
             "runs above); medians, the range in parentheses.\n\n")
    rows = []
    for idle in IDLE_COUNTS:
        calls_cell = "a1_i{}".format(idle) if idle else "c1_s64"
        rows.append([str(idle)] + [figure(results, "syscalls", calls_cell, s, "syscalls_per_rt", False, False)
                                   for s in OURS] +
                    [figure(results, "idle", "a1_i{}".format(idle), s, "cpu_us_per_rt", False, False) for s in OURS])
    return text + table(["idle"] + ["calls/rt, {}".format(s) for s in OURS] + ["CPU µs/rt, {}".format(s) for s in OURS],
                        rows)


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


def section_ceiling(results, run):
    """How close each server comes to the limit of its design: the copy-free
    variants, and how much of the server's CPU is our own code."""
    text = "## 8. The ceiling: what is left to gain\n\n"
    text += ("Each server copies every chunk to standard output; the copy-free variants drop that one step, so\n"
             "a server's ratio to its own copy-free variant is how much of the design's ceiling it reaches.\n"
             "Round trips per second, paired ratio [90 % interval] of the server to its variant.\n\n")
    rows = []
    for connections in (c for c in THROUGHPUT_CONNECTIONS if c >= 100):
        for size in SIZES:
            cell = "c{}_s{}".format(connections, size)
            line = [str(connections), size_text(size)]
            for server, variant in (("echo_epoll", "echo_epoll_nocopy"), ("echo_uring", "echo_uring_nocopy")):
                if results.runs("throughput", cell, variant).values("rtt_per_s"):
                    line.append(ratio_text(*results.paired(("throughput", cell, server, "rtt_per_s"),
                                                           ("throughput", cell, variant, "rtt_per_s"), True)))
                else:
                    line.append("no variant in this run")
            rows.append(line)
    text += table(["connections", "size", "echo_epoll / echo_epoll_nocopy", "echo_uring / echo_uring_nocopy"], rows)
    profiles = run.get("profiles") or []
    if profiles:
        text += ("\nWhere the server's CPU goes, from `perf record -F 2000 -p PID` over {:g} s of one run at 100\n"
                 "connections × 64 B (after its warm-up), summed by where the sampled code lives: our own code\n"
                 "(the server's executable), shared libraries (the C library; liburing's calls are mostly inlined),\n"
                 "and the kernel (the TCP path, waking the client, io_uring's own work). Our own code's share is\n"
                 "what any change of ours could at best remove from the server's CPU per round trip.\n\n").format(
            profiles[0]["seconds"])
        rows = [[p["server"], str(p["samples"]), "{:.1f} %".format(p["own"]), "{:.1f} %".format(p["libc"]),
                 "{:.1f} %".format(p["kernel"]), p["note"]] for p in profiles]
        text += table(["server", "samples", "own code", "libraries", "kernel", "busiest own functions"], rows)
    else:
        text += "\nThis run has no profile (a --quick run, no throughput cells, or no perf).\n"
    return text


def measured_workers(results):
    """The worker counts the run's scaling cells have, in order."""
    return sorted({int(cell.split("_", 1)[0][1:]) for scenario, cell, _ in results.cells if scenario == "scaling"})


def cores_text(cores):
    cores = sorted(cores or [])
    if not cores:
        return "none"
    return "{}–{}".format(cores[0], cores[-1]) if len(cores) > 1 else str(cores[0])


def section_scaling(results, run):
    """Round trips per second as the servers get more cores."""
    text = "## 9. Across cores: {} connections, one message each in flight\n\n".format(SCALING_CONNECTIONS)
    workers = measured_workers(results)
    if not workers:
        return text + "This run has no scaling cells.\n"
    text += picture(results, "scaling", "Round trips per second against cores")
    split = run.get("scaling_split") or [[], []]
    text += ("echo_uring --workers N against the servers people pick to use every core, each given N cores\n"
             "(cores {} for the most) and as many workers or threads; the load generator keeps cores {} to\n"
             "itself, one thread per core, whatever N is. Round trips per second, median (range), × the best of\n"
             "the multi-core peers at the same cores (above 1 is better), and × the same server at one worker,\n"
             "paired within each repeat; the last column is how many cores the load generator used (median over\n"
             "that row's runs; ⚠ load saturated where a load thread was busy over 90 % of the time, and the figure\n"
             "is then the generator's limit, not the server's).\n\n").format(cores_text(split[0]),
                                                                           cores_text(split[1]))
    header = ["server", "workers"]
    for size in SCALING_SIZES:
        header += ["{}: round trips/s".format(size_text(size)), "× itself at 1"]
    header.append("load cores")
    rows = []
    for server in SCALING_SERVERS:
        for count in workers:
            line = [label(server), str(count)]
            used = []
            for size in SCALING_SIZES:
                cell, one = scaling_cell_name(count, size), scaling_cell_name(1, size)
                line.append(figure(results, "scaling", cell, server, "rtt_per_s"))
                line.append(ratio_text(*results.paired(("scaling", cell, server, "rtt_per_s"),
                                                       ("scaling", one, server, "rtt_per_s"), True))
                            if count != 1 else "")
                used += results.runs("scaling", cell, server).values("load_cores")
            line.append("{:.1f}".format(sorted(used)[len(used) // 2]) if used else "—")
            rows.append(line)
    return text + table(header, rows)


def render(results, run):
    text = "# Benchmark: echo_poll, echo_epoll and echo_uring against libuv, Boost.Asio and Node.js\n\n"
    text += intro(results, run)
    text += method(results, run) + "\n"
    text += section_connections(results) + "\n"
    text += section_pingpong(results) + "\n"
    text += section_throughput(results) + "\n"
    text += section_idle(results) + "\n"
    text += section_burst(results) + "\n"
    text += section_open(results, run.get("open_rate", 0)) + "\n"
    text += section_costs(results, run.get("syscall_counter") or "nothing") + "\n"
    text += section_ceiling(results, run) + "\n"
    text += section_scaling(results, run) + "\n"
    text += goals.section(results)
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
    drawn = plots.write_data(results, results_dir)
    if drawn and not plots.draw(results_dir, run.get("quick"), gnuplot_log, drawn):
        print("report: the plots could not be drawn (see {})".format(gnuplot_log), file=sys.stderr)


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    results_dir = sys.argv[1]
    redraw(results_dir, os.path.join(tempfile.gettempdir(), "upecho-gnuplot.log"))


if __name__ == "__main__":
    main()
