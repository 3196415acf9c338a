"""One load run: a server started fresh on a free loopback port (by
harness_probe, the harness's launcher and readings as a command), echo_load
against it, and what is watched meanwhile: the server's CPU time and peak
resident memory (harness_probe again), its
system calls (perf or strace) and the machine's state: steal time, load
average, and how many cores other work kept busy beside the server and the
load generator (/proc/stat, /proc/loadavg, the load generator's own CPU time)."""
import os
import resource
import signal
import subprocess
import time

import raw
from scenarios import FORKING

START_PATIENCE_S = 10
CONNECT_PATIENCE_S = 30


def stop(process, how=signal.SIGTERM, patience=5):
    if process is None or process.poll() is not None:
        return
    process.send_signal(how)
    try:
        process.wait(timeout=patience)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def pinned(cpus):
    if not cpus:
        return None
    return lambda: os.sched_setaffinity(0, cpus)


def cpu_times():
    """{'cpu': (steal, total, idle), 'cpu0': ...} in ticks, from /proc/stat."""
    times = {}
    with open("/proc/stat") as handle:
        for line in handle:
            if not line.startswith("cpu"):
                break
            words = line.split()
            ticks = [int(word) for word in words[1:]]
            # user nice system idle iowait irq softirq steal (guest time is inside user).
            times[words[0]] = (ticks[7] if len(ticks) > 7 else 0, sum(ticks[:8]), ticks[3] + ticks[4])
    return times


def busy_cores(before, after, cores):
    """How many of `cores` were busy on average between two cpu_times(), steal left out, or None."""
    names = ["cpu{}".format(core) for core in sorted(cores or [])]
    deltas = [tuple(after[n][i] - before[n][i] for i in range(3)) for n in names if n in before and n in after]
    elapsed = max((total for _, total, _ in deltas), default=0)
    if not elapsed:
        return None
    return sum(total - idle - steal for steal, total, idle in deltas) / elapsed


def children_cpu_s():
    """CPU seconds of every child reaped so far (the load generator's, once it has ended)."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def steal_pct(before, after, name):
    if name not in before or name not in after:
        return None
    steal, total = (after[name][i] - before[name][i] for i in (0, 1))
    return 100.0 * steal / total if total > 0 else None


def load_average():
    with open("/proc/loadavg") as handle:
        return float(handle.read().split()[0])


class SyscallCounter:
    """Counts a process's system calls over a window: perf (preferred) or strace -c -f."""

    def __init__(self, log_dir):
        self.kind = "none"
        self.out = os.path.join(log_dir, "syscalls.out")
        probe = ["perf", "stat", "-e", "raw_syscalls:sys_enter", "-o", "/dev/null", "true"]
        if _have("perf") and subprocess.run(probe, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            self.kind = "perf"
        elif _have("strace"):
            self.kind = "strace"

    def count(self, pid, seconds):
        """The calls `pid` makes in the next `seconds`, or None."""
        if os.path.exists(self.out):
            os.remove(self.out)
        if self.kind == "perf":
            # perf counts the process for as long as its own command (sleep) runs.
            command = ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid), "-o", self.out,
                       "--", "sleep", str(seconds)]
            subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=seconds + 30)
        elif self.kind == "strace":
            tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", self.out],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(seconds)
            stop(tracer, signal.SIGINT)
        else:
            return None
        try:
            with open(self.out) as handle:
                lines = handle.read().splitlines()
        except OSError:
            return None
        for line in lines:
            words = line.split(",") if self.kind == "perf" else line.split()
            if self.kind == "perf" and len(words) > 2 and "raw_syscalls:sys_enter" in line:
                return _number(words[0])
            if self.kind == "strace" and words and words[-1] == "total":
                return _number(words[3])
        return None


def _have(program):
    return any(os.access(os.path.join(d, program), os.X_OK) for d in os.environ.get("PATH", "").split(":"))


def _number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


class StartedServer:
    """A server that harness_probe started and is the parent of: `pid` is the server's own."""

    def __init__(self, probe, pid):
        self.probe = probe
        self.pid = pid


def parse_started_line(text):
    """{'pid': N, 'port': P} from harness_probe's line "started pid=N port=P", or None."""
    words = text.split()
    if len(words) != 3 or words[0] != "started":
        return None
    fields = dict(word.split("=", 1) for word in words[1:] if "=" in word)
    if not all(fields.get(key, "").isdigit() for key in ("pid", "port")):
        return None
    return {"pid": int(fields["pid"]), "port": int(fields["port"])}


def parse_watch_line(text):
    for line in text.splitlines():
        if line.startswith("watch "):
            return dict(pair.split("=", 1) for pair in line.split()[1:] if "=" in pair)
    return {}


class Bench:
    """What every run needs: where the programs are, pinning, timing, the log folder."""

    def __init__(self, commands, load, probe, log_dir, server_cpus, load_cpus, duration, warmup, trace_duration):
        self.commands = commands        # server name -> argv before ADDRESS PORT
        self.load = load
        self.probe = probe              # harness_probe
        self.log_dir = log_dir
        self.server_cpus = server_cpus
        self.load_cpus = load_cpus
        self.duration = duration
        self.warmup = warmup
        self.trace_duration = trace_duration
        self.counter = SyscallCounter(log_dir)
        self.running = []               # processes to stop if we are interrupted
        self.runs = 0
        self.complaints = []            # what went wrong, for whoever shows progress
        self.background = 0             # busy loops running beside the runs now
        self.background_loops = []      # the busy loops bench/run started (--background)
        self.alternate = False          # whether they run in even repeats only (--alternate)
        self.takes_workers = set()      # the servers that take --workers N
        self.scaling_split = ([], [])   # the scaling cells' server cores and load cores (scenarios.scaling_split)

    def set_background(self, repeat):
        """Lets the busy loops run in this repeat, or, alternating, stops them in odd ones."""
        running = bool(self.background_loops) and (not self.alternate or repeat % 2 == 0)
        for loop in self.background_loops:
            if loop.poll() is None:
                loop.send_signal(signal.SIGCONT if running else signal.SIGSTOP)
        self.background = len(self.background_loops) if running else 0

    def start_server(self, name, workers=0):
        """(server, port) of a server that accepts connections, or (None, None). harness_probe starts it
        through the harness's launcher (on a free port, another if that one is taken meanwhile) and stays
        its parent; stopping the probe stops the server's whole tree."""
        extra = ["--workers", str(workers)] if workers else []
        with open(os.path.join(self.log_dir, name + ".stderr"), "ab") as errors:
            probe = subprocess.Popen([self.probe, "start", str(START_PATIENCE_S)] + self.commands[name] + extra,
                                     stdout=subprocess.PIPE, stderr=errors, text=True,
                                     preexec_fn=pinned(self.server_cpus))
        self.running.append(probe)
        started = parse_started_line(probe.stdout.readline())
        probe.stdout.close()
        if started is None or probe.poll() is not None:
            self.stop_all()
            return None, None
        return StartedServer(probe, started["pid"]), started["port"]

    def stop_all(self):
        for process in reversed(self.running):
            stop(process)
        self.running = []

    def timing(self, cell):
        """(duration, warm-up) of a cell's runs; (None, None) for the burst, which times itself."""
        if cell.timing == "timed":
            return self.duration, self.warmup
        if cell.timing == "traced":
            return self.trace_duration, self.warmup
        return None, None

    def complain(self, text):
        self.complaints.append(text)

    def run(self, cell, server, repeat, rate=0, order=0):
        """Runs one server in one cell; returns the raw row."""
        row = {"scenario": cell.scenario, "cell": cell.name, "server": server, "repeat": repeat, "order": order}
        if server not in self.commands:
            return dict(row, status="missing")
        if not cell.runs_on(server):
            return dict(row, status="na")
        if cell.workers and server not in self.takes_workers:
            return dict(row, status="missing")
        cpus = self.server_cpus, self.load_cpus
        if cell.workers:
            # Across cores: the server on as many cores as workers, the load generator on its own half.
            self.server_cpus = set(self.scaling_split[0][:cell.workers])
            self.load_cpus = set(self.scaling_split[1])
        try:
            process, port = self.start_server(server, cell.workers)
            if process is None:
                self.complain("{} did not start (see {}/{}.stderr)".format(server, self.log_dir, server))
                return dict(row, status="nostart")
            return self._measure(row, cell, process, port, rate)
        finally:
            self.stop_all()
            self.server_cpus, self.load_cpus = cpus

    def _measure(self, row, cell, server, port, rate):
        self.runs += 1
        duration, warmup = self.timing(cell)
        args = [a.replace("{rate}", str(rate)) for a in cell.load_args]
        command = [self.load, "--port", str(port), "--host", "127.0.0.1", "--quiet"] + args
        if cell.workers:
            command += ["--threads", str(len(self.load_cpus))]
        if duration is not None:
            command += ["--duration", str(duration), "--warmup", str(warmup)]
        out_path, err_path = os.path.join(self.log_dir, "load.out"), os.path.join(self.log_dir, "load.err")
        row["load1"] = "{:.2f}".format(load_average())
        times_before, children_before, clock_before = cpu_times(), children_cpu_s(), time.monotonic()
        with open(out_path, "w") as out, open(err_path, "w") as err:
            load = subprocess.Popen(command, stdout=out, stderr=err, preexec_fn=pinned(self.load_cpus))
        self.running.insert(0, load)
        window = None
        if duration is not None:
            # The measured window: after the warm-up, ending before the run does; and not before the
            # server holds as many descriptors as the run has connections (with its listening socket
            # and standard streams beside them, that is all but the last few accepted): thousands of
            # idle connects take a while.
            started = time.monotonic()
            # A server whose connections live in its children holds none of them itself.
            held = 0 if row["server"] in FORKING else cell.total()
            subprocess.run([self.probe, "await-descriptors", str(server.pid),
                            str(held), str(CONNECT_PATIENCE_S), str(load.pid)])
            skip = max(0.0, started + warmup + duration * 0.1 - time.monotonic())
            window = (skip, duration * 0.8)
        syscalls = None
        watcher = None
        if cell.watch == "syscalls":
            time.sleep(window[0])
            syscalls = self.counter.count(server.pid, window[1])
        else:
            watch = [self.probe, "watch", str(server.pid), str(load.pid)]
            if window:
                watch += ["{:.3f}".format(window[0]), "{:.3f}".format(window[1])]
            watcher = subprocess.Popen(watch, stdout=subprocess.PIPE, text=True)
            self.running.insert(0, watcher)
        # A hang is cut off well after the longest run could end.
        try:
            exit_code = load.wait(timeout=(duration or 0) + (warmup or 0) + 60)
        except subprocess.TimeoutExpired:
            load.kill()
            load.wait()
            exit_code = None
        times_after, children_after, clock_after = cpu_times(), children_cpu_s(), time.monotonic()
        watched = parse_watch_line(watcher.communicate(timeout=30)[0]) if watcher else {}
        with open(out_path) as out:
            result = raw.parse_result_line(out.read())
        status = "timeout" if exit_code is None else raw.STATUS_OF_EXIT.get(exit_code, "failed")
        if status != "ok":
            with open(err_path) as err:
                tail = " ".join(err.read().splitlines()[-2:])
            self.complain("{} {} {} repeat {}: echo_load {}: {}".format(cell.scenario, cell.name, row["server"],
                                                                         row["repeat"], status, tail))
        row.update(result, status=status, exit="" if exit_code is None else exit_code)
        row.update(self._steal(times_before, times_after))
        row.update(self._others(times_before, times_after, (children_after - children_before) /
                                max(1e-3, clock_after - clock_before)))
        if row["server"] not in FORKING:
            # The CPU time of a server that forks is in children that the watch does not see.
            row.update(per_round_trip(result, watched, syscalls, window))
        if _number(watched.get("peak_rss_kib")):
            row["rss_kib"] = watched["peak_rss_kib"]
        return row

    def _others(self, before, after, load_cores):
        """The cores the load generator kept busy, and how many more of its cores other work kept busy
        (the machine's background, the busy loops of --background among it)."""
        figures = {"load_cores": "{:.2f}".format(load_cores)}
        busy = busy_cores(before, after, self.load_cpus)
        if busy is not None:
            figures["others_cores"] = "{:.2f}".format(max(0.0, busy - load_cores))
        figures["background"] = str(self.background)
        return figures

    def _steal(self, before, after):
        cores = ["cpu{}".format(core) for core in sorted(self.server_cpus or [])]
        machine = steal_pct(before, after, "cpu")
        server = [value for value in (steal_pct(before, after, core) for core in cores) if value is not None]
        server_steal = max(server) if server else machine
        figures = {}
        if machine is not None:
            figures["steal_pct"] = "{:.2f}".format(machine)
        if server_steal is not None:
            figures["server_steal_pct"] = "{:.2f}".format(server_steal)
        # A run with heavy steal stays in raw.tsv and the tables, but out of verdicts.
        figures["heavy_steal"] = "1" if raw.heavy_steal(figures) else "0"
        return figures


def per_round_trip(result, watched, syscalls, window):
    """CPU µs and system calls per round trip: what the measured window saw over
    the round trips it saw at the run's measured rate."""
    figures = {}
    rate = _number(result.get("rtt_per_s", "")) or 0
    ticks, seconds, per_second = (_number(watched.get(k)) for k in ("cpu_ticks", "window_s", "ticks_per_s"))
    # A window the load run cut to less than half is too coarse in clock ticks to count.
    if ticks is not None and seconds and per_second and rate > 0 and window and seconds >= window[1] / 2:
        figures["cpu_us_per_rt"] = "{:.3f}".format(ticks / per_second * 1e6 / (rate * seconds))
    if syscalls is not None and window and rate > 0:
        figures["syscalls_per_rt"] = "{:.3f}".format(syscalls / (rate * window[1]))
    return figures


PROFILE_HZ = 2000


def perf_shares(data, executable):
    """(samples, {"own", "libc", "kernel": percent}, top own symbols) from a perf.data file."""
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "-q", "-n", "--sort", "dso"],
                            capture_output=True, text=True)
    samples, shares = 0, {"own": 0.0, "libc": 0.0, "kernel": 0.0}
    for line in report.stdout.splitlines():
        words = line.split()
        if len(words) == 3 and words[0].endswith("%") and words[1].isdigit():
            share, dso = float(words[0][:-1]), words[2]
            samples += int(words[1])
            if dso == executable:
                shares["own"] += share
            elif dso.startswith("["):
                shares["kernel"] += share
            else:
                shares["libc"] += share
    symbols = subprocess.run(["perf", "report", "-i", data, "--stdio", "-q", "--dsos", executable, "--sort", "sym",
                              "--percentage", "relative"], capture_output=True, text=True)
    top = []
    for line in symbols.stdout.splitlines()[:3]:
        words = line.split(None, 2)
        if len(words) == 3 and words[0].endswith("%"):
            top.append("{} {}".format(words[2].strip(), words[0]))
    return samples, shares, top


def profile(bench, cell, server, seconds):
    """Where `server`'s CPU goes in one run of `cell`: `perf record` of the
    measured window, summed by where the code lives. None without perf."""
    if not _have("perf") or server not in bench.commands:
        return None
    process, port = bench.start_server(server)
    if process is None:
        return None
    data = os.path.join(bench.log_dir, "perf-{}.data".format(server))
    try:
        command = [bench.load, "--port", str(port), "--host", "127.0.0.1", "--quiet"] + list(cell.load_args)
        command += ["--duration", str(seconds + 1.0), "--warmup", "0.5"]
        load = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=pinned(bench.load_cpus))
        bench.running.insert(0, load)
        time.sleep(0.7)
        recorded = subprocess.run(["perf", "record", "-q", "-F", str(PROFILE_HZ), "-p", str(process.pid), "-o", data,
                                   "--", "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        load.wait(timeout=seconds + 60)
    finally:
        bench.stop_all()
    if recorded.returncode != 0:
        return None
    samples, shares, top = perf_shares(data, os.path.basename(bench.commands[server][0]))
    if not samples:
        return None
    return {"server": server, "cell": cell.name, "seconds": seconds, "samples": samples, "own": shares["own"],
            "libc": shares["libc"], "kernel": shares["kernel"],
            "note": "{} (shares of our own code's samples)".format(", ".join(top)) if top else ""}
