#include "options.h"

#include <sched.h>

#include <algorithm>
#include <vector>

#include "arguments.h"

namespace upecho::bench {
namespace {

constexpr long long kMaxConnections = 100000;

bool applyArgument(const NamedArgument& argument, LoadOptions& options, std::string& problem) {
  const std::string& name = argument.name;
  if (name == "host") {
    options.host = argument.value;
    return true;
  }
  if (name == "quiet") {
    options.quiet = true;
    return true;
  }
  if (name == "port") return readInto(argument, 1, 65535, options.port, problem);
  if (name == "connections") return readInto(argument, 1, kMaxConnections, options.connections, problem);
  if (name == "size") return readInto(argument, 1, 1 << 20, options.size, problem);
  if (name == "idle") return readInto(argument, 0, kMaxConnections, options.idle, problem);
  if (name == "threads") return readInto(argument, 0, 256, options.threads, problem);
  if (name == "stall") return readInto(argument, 0, 10000, options.stall, problem);
  if (name == "burst") return readInto(argument, 0, kMaxConnections, options.burst, problem);
  if (name == "duration") return readDecimal(argument, 0.1, 3600, options.durationSeconds, problem);
  if (name == "warmup") return readDecimal(argument, 0, 600, options.warmupSeconds, problem);
  if (name == "rate") return readDecimal(argument, 0, 1e8, options.rate, problem);
  problem = "unknown option --" + name;
  return false;
}

int usableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return std::max(1, CPU_COUNT(&allowed));
}

}  // namespace

LoadCommand parseLoadOptions(int argc, char* argv[], LoadOptions& options, std::string& problem) {
  std::vector<NamedArgument> arguments;
  if (!splitArguments(argc, argv, {"quiet", "help"}, arguments, problem)) return LoadCommand::kUsageError;
  for (const NamedArgument& argument : arguments) {
    if (argument.name == "help") return LoadCommand::kHelp;
  }
  bool portGiven = false;
  for (const NamedArgument& argument : arguments) {
    if (!applyArgument(argument, options, problem)) return LoadCommand::kUsageError;
    portGiven = portGiven || argument.name == "port";
  }
  if (!portGiven) {
    problem = "--port is required";
    return LoadCommand::kUsageError;
  }
  return LoadCommand::kRun;
}

int workerThreadCount(const LoadOptions& options) {
  if (options.threads > 0) return std::min(options.threads, options.connections);
  int spare = std::max(1, usableCores() - 1);
  return std::max(1, std::min({options.connections, spare, 8}));
}

void printLoadUsage(std::FILE* stream) {
  std::fputs(
      "usage: echo_load --port P [--host 127.0.0.1] [--connections 1] [--size 64] [--idle 0]\n"
      "                 [--duration 5] [--warmup 1] [--threads 0] [--rate 0] [--stall 0]\n"
      "                 [--burst 0] [--quiet]\n"
      "Loads an upper-casing echo server on this machine and checks every byte it echoes.\n"
      "  --port P         server port (required); --host must be a loopback address\n"
      "  --connections N  active connections, each sending SIZE bytes and waiting for the\n"
      "                   whole upper-cased echo before the next message (closed loop)\n"
      "  --size S         bytes per message (1 to 1048576)\n"
      "  --idle K         connections opened first and held open without sending\n"
      "  --duration D     seconds measured, after --warmup W seconds not measured\n"
      "  --threads T      worker threads, each with its own epoll; 0 = min(N, cores - 1, 8)\n"
      "                   where cores are those this process may run on\n"
      "  --rate R         open loop: R messages per second in all, spread evenly over the\n"
      "                   connections; latency counts from each message's scheduled time\n"
      "  --stall M        also M connections that send until their buffers fill and never read\n"
      "  --burst B        instead: open B connections at once, one message each, and report\n"
      "                   the time from the first connect until every echo is back\n"
      "  --quiet          print only the result line\n"
      "Output: a few lines for people, then one line 'result key=value ...' with mode,\n"
      "connections, idle, size, duration_s, round_trips, rtt_per_s, mib_per_s (MiB of\n"
      "echoed bytes received per second), p50_us, p99_us, p999_us, max_us (latency in\n"
      "microseconds), connect_ms (mean connect time), errors, saturated (1 if a load\n"
      "thread was busy over 90% of the time: the figures are then the generator's limit),\n"
      "achieved_rate (messages sent per second) and burst_ms; keys that do not apply are 0.\n"
      "Exit status: 0 success, 1 usage error or any error counted (a wrong, missing or\n"
      "extra byte, a closed or reset connection, a failed connect), 2 no connection at all.\n",
      stream);
}

}  // namespace upecho::bench
