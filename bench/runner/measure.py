"""One load run: a server started fresh on a free loopback port, echo_load
against it, and what is watched in the server meanwhile (CPU time, resident
memory or system calls), from /proc and perf or strace."""
import os
import signal
import socket
import subprocess
import time

import raw

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
START_PATIENCE_S = 10
COUNTER_ATTACH_S = 0.5  # nothing is sent before perf or strace has attached


def free_port():
    """A port nothing listens on at the moment of asking (the kernel's pick)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def cpu_ticks(pid):
    """User + system ticks of a process, or None once it is gone."""
    try:
        with open("/proc/{}/stat".format(pid)) as handle:
            stat = handle.read()
    except OSError:
        return None
    # The fields after the command name, which is in parentheses and may hold spaces.
    fields = stat.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def resident_kib(pid):
    try:
        with open("/proc/{}/status".format(pid)) as handle:
            for line in handle:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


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


class SyscallCounter:
    """Counts a process's system calls with perf (preferred) or strace -c -f."""

    def __init__(self, log_dir):
        self.kind = "none"
        self.out = os.path.join(log_dir, "syscalls.out")
        self.process = None
        probe = ["perf", "stat", "-e", "raw_syscalls:sys_enter", "-o", "/dev/null", "true"]
        if _have("perf") and subprocess.run(probe, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            self.kind = "perf"
        elif _have("strace"):
            self.kind = "strace"

    def attach(self, pid):
        if os.path.exists(self.out):
            os.remove(self.out)
        if self.kind == "perf":
            command = ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid), "-o", self.out]
        elif self.kind == "strace":
            command = ["strace", "-c", "-f", "-p", str(pid), "-o", self.out]
        else:
            return
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(COUNTER_ATTACH_S)

    def detach(self):
        """The count since attach, or None."""
        if self.process is None:
            return None
        stop(self.process, signal.SIGINT)
        self.process = None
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
    except ValueError:
        return None


class Bench:
    """What every run needs: where the programs are, pinning, timing, the log folder."""

    def __init__(self, commands, load, log_dir, server_cpus, load_cpus, duration, warmup, trace_duration):
        self.commands = commands        # server name -> argv before ADDRESS PORT
        self.load = load
        self.log_dir = log_dir
        self.server_cpus = server_cpus
        self.load_cpus = load_cpus
        self.duration = duration
        self.warmup = warmup
        self.trace_duration = trace_duration
        self.counter = SyscallCounter(log_dir)
        self.running = []               # processes to stop if we are interrupted
        self.runs = 0

    def start_server(self, name):
        """(process, port) of a server that accepts connections, or (None, None)."""
        for _ in range(3):
            port = free_port()
            with open(os.path.join(self.log_dir, name + ".stderr"), "ab") as errors:
                process = subprocess.Popen(self.commands[name] + ["127.0.0.1", str(port)], stdout=subprocess.DEVNULL,
                                           stderr=errors, preexec_fn=pinned(self.server_cpus))
            self.running.append(process)
            deadline = time.monotonic() + START_PATIENCE_S
            while process.poll() is None and time.monotonic() < deadline:
                if accepts(port):
                    return process, port
                time.sleep(0.05)
            self.stop_all()
        return None, None

    def stop_all(self):
        for process in reversed(self.running):
            stop(process)
        self.running = []

    def timing_args(self, cell):
        if cell.timing == "timed":
            return ["--duration", str(self.duration), "--warmup", str(self.warmup)]
        if cell.timing == "traced":
            return ["--duration", str(self.trace_duration), "--warmup", "0"]
        return []

    def run(self, cell, server, repeat, rate=0):
        """Runs one server in one cell; returns the raw row."""
        row = {"scenario": cell.scenario, "cell": cell.name, "server": server, "repeat": repeat}
        if server not in self.commands:
            return dict(row, status="missing")
        if not cell.runs_on(server):
            return dict(row, status="na")
        process, port = self.start_server(server)
        if process is None:
            print("bench/run: {} did not start (see {}/{}.stderr)".format(server, self.log_dir, server), flush=True)
            return dict(row, status="nostart")
        try:
            return self._measure(row, cell, process, port, rate)
        finally:
            self.stop_all()

    def _measure(self, row, cell, server, port, rate):
        self.runs += 1
        if cell.watch == "syscalls":
            self.counter.attach(server.pid)
        args = [a.replace("{rate}", str(rate)) for a in cell.load_args]
        command = [self.load, "--port", str(port), "--host", "127.0.0.1", "--quiet"] + args + self.timing_args(cell)
        out_path, err_path = os.path.join(self.log_dir, "load.out"), os.path.join(self.log_dir, "load.err")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            load = subprocess.Popen(command, stdout=out, stderr=err, preexec_fn=pinned(self.load_cpus))
        self.running.insert(0, load)
        watched = {}
        if cell.watch == "cpu":
            watched["cpu"] = self._cpu_window(server.pid)
        elif cell.watch == "rss":
            watched["rss_kib"] = self._peak_rss(server.pid, load)
        # A hang is cut off well after the longest run could end.
        try:
            exit_code = load.wait(timeout=self.duration + self.warmup + 60)
        except subprocess.TimeoutExpired:
            load.kill()
            load.wait()
            exit_code = None
        syscalls = self.counter.detach() if cell.watch == "syscalls" else None
        with open(out_path) as out:
            result = raw.parse_result_line(out.read())
        status = "timeout" if exit_code is None else raw.STATUS_OF_EXIT.get(exit_code, "failed")
        if status != "ok":
            with open(err_path) as err:
                tail = " ".join(err.read().splitlines()[-2:])
            print("bench/run: {} {} {} repeat {}: echo_load {}: {}".format(cell.scenario, cell.name, row["server"],
                                                                            row["repeat"], status, tail), flush=True)
        row.update(result, status=status, exit="" if exit_code is None else exit_code)
        row.update(per_round_trip(result, watched, syscalls))
        if "rss_kib" in watched and watched["rss_kib"]:
            row["rss_kib"] = watched["rss_kib"]
        return row

    def _cpu_window(self, pid):
        """(ticks, seconds) over a window that starts after the warm-up and ends before the run does."""
        time.sleep(self.warmup + self.duration * 0.1)
        before, started = cpu_ticks(pid), time.monotonic()
        time.sleep(self.duration * 0.8)
        after, ended = cpu_ticks(pid), time.monotonic()
        if before is None or after is None:
            return None
        return after - before, ended - started

    def _peak_rss(self, pid, load):
        peak = 0
        while load.poll() is None:
            peak = max(peak, resident_kib(pid) or 0)
            time.sleep(0.2)
        return peak


def per_round_trip(result, watched, syscalls):
    """CPU µs and system calls per round trip: the window's CPU over the round
    trips the window saw at the run's measured rate; the calls over the whole
    traced run's round trips."""
    figures = {}
    rate = _number(result.get("rtt_per_s", "")) or 0
    window = watched.get("cpu")
    if window and rate > 0 and window[1] > 0:
        ticks, seconds = window
        figures["cpu_us_per_rt"] = "{:.3f}".format(ticks / TICKS_PER_SECOND * 1e6 / (rate * seconds))
    round_trips = _number(result.get("round_trips", "")) or 0
    if syscalls is not None and round_trips > 0:
        figures["syscalls_per_rt"] = "{:.3f}".format(syscalls / round_trips)
    return figures
