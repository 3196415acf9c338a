#!/usr/bin/env python3
"""Paired, alternating round-trip runs of the same servers from two builds,
to tell whether a change moved their speed: in each pair the before and the
after server run one after the other, in an order that alternates from pair
to pair, each started fresh and pinned to one core, echo_load (of one build,
the same for both) on the others. Prints one row a cell: the median ratio
after/before of round trips per second, a 90 % bootstrap interval of that
median over the pairs, the range, and the load average the runs saw.

    bench/runner/two_trees.py --before /work/wt-before/build/release \\
        --after build/release --servers echo_poll,echo_epoll,echo_uring \\
        --connections 1,100,1000 --pairs 9 [--raw pairs.tsv]
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys

from measure import parse_started_line

SERVER_PATHS = {"echo_poll": "servers/echo_poll", "echo_epoll": "servers/echo_epoll",
                "echo_uring": "servers/echo_uring"}
START_PATIENCE_S = 10


def load_average():
    with open("/proc/loadavg") as handle:
        return float(handle.read().split()[0])


def one_run(server, probe, load, cells, options):
    """Round trips per second of `server` in one run, or None if it failed. harness_probe starts it,
    pinned to the server's core, and stops it."""
    process = subprocess.Popen(["taskset", "-c", options.server_core, probe, "start", str(START_PATIENCE_S),
                                server], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        started = parse_started_line(process.stdout.readline())
        if started is None:
            sys.stderr.write("paired: {} did not start\n".format(server))
            return None
        command = ["taskset", "-c", options.load_cores, load, "--port", str(started["port"]), "--quiet",
                   "--connections", str(cells), "--size", str(options.size),
                   "--duration", str(options.duration), "--warmup", str(options.warmup)]
        result = subprocess.run(command, capture_output=True, text=True, timeout=options.duration + 60)
        fields = dict(word.split("=", 1) for word in result.stdout.split() if "=" in word)
        if result.returncode != 0 or "rtt_per_s" not in fields:
            sys.stderr.write("paired: {} failed: {}\n".format(server, result.stderr.strip()[-200:]))
            return None
        return float(fields["rtt_per_s"])
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def median_interval(ratios, draws=4000, seed=1):
    """A 90 % percentile-bootstrap interval of the median."""
    chooser = random.Random(seed)
    medians = sorted(statistics.median(chooser.choices(ratios, k=len(ratios))) for _ in range(draws))
    return medians[int(0.05 * draws)], medians[int(0.95 * draws) - 1]


def main():
    parser = argparse.ArgumentParser(description="paired before/after round-trip runs of two builds' servers")
    parser.add_argument("--before", required=True, help="the build folder before the change")
    parser.add_argument("--after", required=True, help="the build folder after it")
    parser.add_argument("--servers", default="echo_poll,echo_epoll,echo_uring")
    parser.add_argument("--connections", default="1,100,1000")
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--duration", type=float, default=2)
    parser.add_argument("--warmup", type=float, default=1)
    parser.add_argument("--server-core", default="0")
    parser.add_argument("--load-cores", default="1-{}".format(os.cpu_count() - 1))
    parser.add_argument("--load", help="echo_load to use for both (default: the after build's; its harness_probe "
                        "starts both)")
    parser.add_argument("--raw", help="a TSV file for every run")
    options = parser.parse_args()
    load = options.load or os.path.join(options.after, "bench/load/echo_load")
    probe = os.path.join(options.after, "harness/harness_probe")
    raw = open(options.raw, "w") if options.raw else None
    if raw:
        raw.write("server\tconnections\tpair\tside\torder\trtt_per_s\tload1\n")
    print("| server | connections | pairs | after/before, median | 90 % interval | range | load average |")
    print("|---|---|---|---|---|---|---|")
    for name in options.servers.split(","):
        for cells in [int(c) for c in options.connections.split(",")]:
            ratios, loads = [], []
            for pair in range(options.pairs):
                sides = ["before", "after"] if pair % 2 == 0 else ["after", "before"]
                rates = {}
                for order, side in enumerate(sides):
                    path = os.path.join(getattr(options, side), SERVER_PATHS[name])
                    loads.append(load_average())
                    rates[side] = one_run(path, probe, load, cells, options)
                    if raw:
                        raw.write("{}\t{}\t{}\t{}\t{}\t{}\t{:.2f}\n".format(name, cells, pair, side, order,
                                                                          rates[side], loads[-1]))
                        raw.flush()
                if rates["before"] and rates["after"]:
                    ratios.append(rates["after"] / rates["before"])
            if not ratios:
                print("| {} | {} | 0 | | | | |".format(name, cells))
                continue
            low, high = median_interval(ratios)
            print("| {} | {} | {} | {:.3f} | {:.3f}–{:.3f} | {:.2f}–{:.2f} | {:.0f}–{:.0f} |".format(
                name, cells, len(ratios), statistics.median(ratios), low, high, min(ratios), max(ratios),
                min(loads), max(loads)), flush=True)


if __name__ == "__main__":
    main()
