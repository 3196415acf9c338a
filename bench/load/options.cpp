/*
 * Describes the command line to the CLI11 library and decides how many worker threads a run gets.
 * Parsing writes straight into the fields of LoadOptions, and each numeric option is range-checked
 * on the way, so later code can rely on the bounds, such as at least one connection.
 * workerThreadCount is meant for the options after parsing, or for a copy with another connection
 * count.
 */
#include "options.h"

#include <sched.h>

#include <algorithm>

#include "tool_options.h"

namespace upecho::bench {
namespace {

constexpr long long kMaxConnections = 100000;
constexpr int kUsageStatus = 1;

// Counts the cores in this process's affinity mask, not those of the machine: bound to 4 of 16
// cores, it returns 4. If the mask cannot be read, 1 is the cautious answer.
int usableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return std::max(1, CPU_COUNT(&allowed));
}

// The defaults shown here and in the help texts below are plain text. Nothing ties them to the
// initial values in LoadOptions, so they have to be changed together.
constexpr char kSynopsis[] =
    "echo_load --port P [--host 127.0.0.1] [--connections 1] [--size 64] [--idle 0]\n"
    "                 [--duration 5] [--warmup 1] [--threads 0] [--rate 0] [--stall 0]\n"
    "                 [--burst 0] [--quiet]";

// The exit statuses told here are the ones main returns, so a change there needs a change in this
// text too.
constexpr char kFooter[] =
    "Output: a few lines for people, then one line 'result key=value ...' with mode,\n"
    "connections, idle, size, duration_s, round_trips, rtt_per_s, mib_per_s (MiB of\n"
    "echoed bytes received per second), p50_us, p99_us, p999_us, max_us (latency in\n"
    "microseconds), connect_ms (mean connect time), errors, saturated (1 if a load\n"
    "thread was busy over 90% of the time: the figures are then the generator's limit),\n"
    "achieved_rate (messages sent per second) and burst_ms; keys that do not apply are 0.\n"
    "Exit status: 0 success, 1 usage error or any error counted (a wrong, missing or\n"
    "extra byte, a closed or reset connection, a failed connect), 2 no connection at all.";

}  // namespace

// Returns a negative number when the run should go on, otherwise the status main exits with.
// Options not given leave their field as the caller passed it.
int parseLoadOptions(int argc, char* argv[], LoadOptions& options) {
  CLI::App app{"Loads an upper-casing echo server on this machine and checks every byte it echoes.", "echo_load"};
  harness::useToolStyle(app, kSynopsis);
  app.add_option("--port", options.port, "server port (required)")
      ->type_name("P")->required()->check(harness::wholeNumberFrom(1, 65535));
  app.add_option("--host", options.host, "server address, a loopback one (default 127.0.0.1)")
      ->type_name("H")->check(harness::loopbackHost());
  app.add_option("--connections", options.connections,
                 "active connections, each sending SIZE bytes and waiting for the whole upper-cased echo "
                 "before the next message (closed loop); 1 to 100000, default 1")
      ->type_name("N")->check(harness::wholeNumberFrom(1, kMaxConnections));
  app.add_option("--size", options.size, "bytes per message, 1 to 1048576 (default 64)")
      ->type_name("S")->check(harness::wholeNumberFrom(1, 1 << 20));
  app.add_option("--idle", options.idle, "connections opened first and held open without sending (default 0)")
      ->type_name("K")->check(harness::wholeNumberFrom(0, kMaxConnections));
  app.add_option("--duration", options.durationSeconds, "seconds measured, 0.1 to 3600 (default 5)")
      ->type_name("D")->check(harness::numberFrom(0.1, 3600));
  app.add_option("--warmup", options.warmupSeconds, "seconds before the measuring, not measured, 0 to 600 (default 1)")
      ->type_name("W")->check(harness::numberFrom(0, 600));
  app.add_option("--threads", options.threads,
                 "worker threads, each with its own epoll; 0 = min(N, cores - 1, 8) where cores are those "
                 "this process may run on (default 0, at most 256)")
      ->type_name("T")->check(harness::wholeNumberFrom(0, 256));
  // A rate of 0 is not a speed but the choice of closed loop; any rate above 0 turns on the
  // schedule in planWorkers.
  app.add_option("--rate", options.rate,
                 "open loop: R messages per second in all, spread evenly over the connections; latency "
                 "counts from each message's scheduled time (default 0: closed loop)")
      ->type_name("R")->check(harness::numberFrom(0, 1e8));
  app.add_option("--stall", options.stall,
                 "also M connections that send until their buffers fill and never read (default 0, at most 10000)")
      ->type_name("M")->check(harness::wholeNumberFrom(0, 10000));
  // Any value above 0 switches main to the burst. Connections, rate, stall, duration and warm-up
  // then have no effect on the load, while size, idle and threads still count.
  app.add_option("--burst", options.burst,
                 "instead: open B connections at once, one message each, and report the time from the first "
                 "connect until every echo is back (default 0)")
      ->type_name("B")->check(harness::wholeNumberFrom(0, kMaxConnections));
  app.add_flag("--quiet", options.quiet, "print only the result line");
  app.footer(kFooter);
  return harness::parseCommandLine(app, argc, argv, kUsageStatus);
}

// The result is at least 1 for any parsed options, which callers need because they divide by it
// and use the first worker. A requested number is cut to the connection count, so no thread is
// without work: 8 threads for 3 connections become 3.
int workerThreadCount(const LoadOptions& options) {
  if (options.threads > 0) return std::min(options.threads, options.connections);
  // Leaves one core free where there is more than one. With 100 connections, 16 cores give
  // min(100, 15, 8) = 8 threads and 4 cores give 3.
  int spare = std::max(1, usableCores() - 1);
  return std::max(1, std::min({options.connections, spare, 8}));
}

}  // namespace upecho::bench
