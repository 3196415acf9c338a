"""The benchmark's one table: which servers there are, and every cell of every
scenario with the servers it runs and the echo_load arguments it takes.
bench/run runs these cells and report.py lays out their figures; neither keeps
a grid of its own."""
import os
from dataclasses import dataclass, field

POLL_TABLE_LIMIT = 1023  # echo_poll's fixed table: a cell with more connections is n/a for it
# The cores this process may use, taken before bench/run narrows its own to the load generator's.
MACHINE_CORES = tuple(sorted(os.sched_getaffinity(0)))


@dataclass(frozen=True)
class Server:
    name: str
    role: str    # "ours", "variant" (ours with a part left out), "peer", "multi" (a peer on many cores) or "floor"
    about: str   # one line for the method section


SERVERS = (
    Server("echo_poll", "ours", "poll(2) over a fixed table of 1024 slots"),
    Server("echo_epoll", "ours", "an epoll instance, level-triggered"),
    Server("echo_uring", "ours", "io_uring (liburing): reads, sends and accepts queued to the kernel"),
    Server("echo_epoll_nocopy", "variant", "echo_epoll without the standard-output copy, to show its cost"),
    Server("echo_uring_nocopy", "variant", "echo_uring without the standard-output copy: the ceiling of its design"),
    Server("libuv", "peer", "libuv, one loop, 64 KiB read buffer"),
    Server("asio", "peer", "Boost.Asio, one io_context, async_read_some/async_write"),
    Server("node", "peer", "Node.js, the net module"),
    Server("floor", "floor", "a blocking server on one connection with no event loop: the floor"),
    Server("go", "multi", "Go, a goroutine per connection on Go's runtime, GOMAXPROCS = its cores"),
    Server("asio_threads", "multi", "Boost.Asio, an io_context and a thread per core, each with its own "
                                    "SO_REUSEPORT acceptor"),
    Server("node_cluster", "multi", "Node.js's cluster: a worker process per core, the primary handing out "
                                    "connections in turn"),
)

OURS = tuple(s.name for s in SERVERS if s.role == "ours")
PEERS = tuple(s.name for s in SERVERS if s.role == "peer")
EVENT_SERVERS = OURS + PEERS
NOCOPY = ("echo_epoll_nocopy", "echo_uring_nocopy")
WITH_NOCOPY = OURS + NOCOPY + PEERS
ALL_SERVERS = WITH_NOCOPY + ("floor",)
MULTI_PEERS = tuple(s.name for s in SERVERS if s.role == "multi")
# Across cores: echo_uring --workers N against the peers that use every core.
SCALING_SERVERS = ("echo_uring",) + MULTI_PEERS
# Servers whose connections live in child processes, not in the process started.
FORKING = ("node_cluster",)
LABEL = {"floor": "blocking floor"}


def label(server):
    return LABEL.get(server, server)


@dataclass(frozen=True)
class Cell:
    scenario: str
    name: str
    servers: tuple
    load_args: tuple          # echo_load's own arguments; "{rate}" is the open loop's rate
    watch: str = "plain"      # syscalls (counted over the window) or anything else: CPU over the window and peak VmRSS
    timing: str = "timed"     # timed (duration + warm-up), traced (no warm-up) or none (the burst)
    connections: int = 1      # active connections, or the burst's
    size: int = 64
    idle: int = 0
    stall: int = 0
    workers: int = 0          # the scaling cells: the server's cores and its --workers; 0 elsewhere
    goal: bool = True         # whether --goals runs it

    def total(self):
        return self.connections + self.idle + self.stall

    def runs_on(self, server):
        """False where the server cannot take the cell (echo_poll past its table)."""
        return not (server == "echo_poll" and self.total() > POLL_TABLE_LIMIT)


def closed(scenario, name, servers, connections, size, watch, timing="timed", idle=0):
    args = ("--connections", str(connections), "--size", str(size))
    if idle:
        args += ("--idle", str(idle))
    return Cell(scenario, name, servers, args, watch, timing, connections, size, idle)


THROUGHPUT_CONNECTIONS = (1, 100, 1000)
SIZES = (64, 1024, 4096)
IDLE_ACTIVE = (1, 100)
IDLE_COUNTS = (0, 100, 300, 1000, 3000, 10000)
SYSCALL_SIZES = SIZES


def _pingpong():
    return [closed("pingpong", "c1_s64", ALL_SERVERS, 1, 64, "cpu")]


def _throughput():
    # The copy-free variant only where the copy has something to cost: many connections.
    return [closed("throughput", "c{}_s{}".format(c, s), WITH_NOCOPY if c >= 100 else EVENT_SERVERS, c, s, "cpu")
            for c in THROUGHPUT_CONNECTIONS for s in SIZES]


def _idle():
    return [closed("idle", "a{}_i{}".format(a, i), EVENT_SERVERS, a, 64, "rss", idle=i)
            for a in IDLE_ACTIVE for i in IDLE_COUNTS]


def _burst():
    return [Cell("burst", "b1000", EVENT_SERVERS, ("--burst", "1000", "--size", "64"), timing="none",
                 connections=1000)]


def _open():
    base = ("--connections", "100", "--size", "64", "--rate", "{rate}")
    return [Cell("open", "nostall", EVENT_SERVERS, base, connections=100),
            Cell("open", "stall", EVENT_SERVERS, base + ("--stall", "1"), connections=100, stall=1)]


def scaling_split(cores):
    """(server cores, load cores) of the scaling cells, from the cores this process may use: the
    servers take up to two fifths of all but one, the load generator keeps the rest. A round trip
    costs the load generator about what it costs the server (the kernel's TCP path on each side),
    and its threads share the connections less evenly than a server's workers: with half the
    cores each, it saturated at 7 workers of 15 cores."""
    cores = sorted(cores)
    servers = max(1, (len(cores) - 1) * 2 // 5)
    return cores[:servers], cores[servers:]


def scaling_workers(cores=None):
    """1, 2, 4 and as many as the split gives the servers."""
    servers = len(scaling_split(cores if cores is not None else MACHINE_CORES)[0])
    return tuple(sorted({w for w in (1, 2, 4) if w <= servers} | {servers}))


SCALING_CONNECTIONS = 1000
SCALING_SIZES = (64, 1024)
# The goals need these.
SCALING_GOAL_WORKERS = (1, 4)


def scaling_cell_name(workers, size):
    return "w{}_c{}_s{}".format(workers, SCALING_CONNECTIONS, size)


def _scaling():
    return [Cell("scaling", scaling_cell_name(w, s), SCALING_SERVERS,
                 ("--connections", str(SCALING_CONNECTIONS), "--size", str(s)), "cpu", "timed",
                 SCALING_CONNECTIONS, s, workers=w, goal=w in SCALING_GOAL_WORKERS)
            for s in SCALING_SIZES for w in scaling_workers()]


def _syscalls():
    # No warm-up: every round trip of the run is counted, and so is every call.
    cells = [closed("syscalls", "c1_s64", ALL_SERVERS, 1, 64, "syscalls", "traced")]
    cells += [closed("syscalls", "c100_s{}".format(s), WITH_NOCOPY, 100, s, "syscalls", "traced")
              for s in SYSCALL_SIZES]
    # Against idle connections: poll(2)'s cost is more work per call, not more calls.
    cells += [closed("syscalls", "a1_i{}".format(i), EVENT_SERVERS, 1, 64, "syscalls", "traced", idle=i)
              for i in IDLE_COUNTS if i]
    return cells


@dataclass(frozen=True)
class Scenario:
    name: str
    phase: int       # 1: runs first; 2: needs phase 1's figures (the open loop's rate)
    cells: tuple = field(default_factory=tuple)


SCENARIOS = (
    Scenario("pingpong", 1, tuple(_pingpong())),
    Scenario("throughput", 1, tuple(_throughput())),
    Scenario("idle", 1, tuple(_idle())),
    Scenario("burst", 1, tuple(_burst())),
    Scenario("open", 2, tuple(_open())),
    Scenario("syscalls", 2, tuple(_syscalls())),
    Scenario("scaling", 1, tuple(_scaling())),
)
SCENARIO_NAMES = tuple(s.name for s in SCENARIOS)

# What --goals runs: the cells and servers the goals are judged on (goals.py).
GOAL_SCENARIOS = ("pingpong", "throughput", "scaling")
GOAL_SERVERS = ("echo_uring", "echo_epoll") + PEERS + MULTI_PEERS


def peers_for(scenario_name):
    """The peers a cell's figures are set against: those on many cores across cores, else the one-core ones."""
    return MULTI_PEERS if scenario_name == "scaling" else PEERS

# The open loop runs at half of this cell's median peak for echo_epoll.
OPEN_RATE_FROM = ("throughput", "c100_s64", "echo_epoll")


def scenario(name):
    return next(s for s in SCENARIOS if s.name == name)


def cell(scenario_name, cell_name):
    return next(c for c in scenario(scenario_name).cells if c.name == cell_name)
