/*
 * Reads the command line of echo_soak with CLI11 into the caller's SoakOptions and says whether to
 * go on. Values are range-checked while parsing. Options not given keep their defaults, and port 0
 * and slack -1 lie outside the accepted ranges, so they can stand for "not given". That there is a
 * server to soak depends on two options together and is tested last.
 */
#include "soak_options.h"

#include <cstdint>

#include "tool_options.h"

namespace upecho::bench {
namespace {

constexpr int kUsageStatus = 1;

constexpr char kSynopsis[] =
    "echo_soak (--server-program PATH | --port P [--host 127.0.0.1] [--pid PID])\n"
    "                 [--seconds 60] [--connections 300] [--seed N] [--rss-slack-kib K]";

constexpr char kDescription[] =
    "Soaks an upper-casing echo server on this machine: for --seconds, --connections at a\n"
    "time with random message sizes up to 64 KiB, resets, half-closes, slow and stalled\n"
    "readers, and a new connection as each one ends. Every echoed byte is checked.";

// The times and conditions repeat what other files define: 30 s is kFinishPatience in
// soak_run.cpp, the 5 s are kSettlePatience and kStopPatience, and the conditions for passing are
// those of judge in echo_soak.cpp. A change there has to be made here too.
constexpr char kFooter[] =
    "How long it takes: up to --seconds of new sessions; then the sessions still open\n"
    "finish (a second or two; at most 30 s); before and after, the server's descriptors\n"
    "are given up to 5 s each to settle; a server started here gets up to 20 s to\n"
    "listen and 5 s to end after SIGTERM. The last line says how long each part took.\n"
    "Passes (exit 0) when no byte was lost or corrupted, no connection failed, the server\n"
    "is still running, its descriptors came back to their number before the load and its\n"
    "resident memory to within the slack. Exit 1 otherwise or on a usage error.\n"
    "Machine line: soak connections=N bytes=N lost=N corrupted=N fds_before=N fds_after=N\n"
    "rss_kib_before=N rss_kib_after=N result=pass|fail";

}  // namespace

int parseSoakOptions(int argc, char* argv[], SoakOptions& options) {
  CLI::App app{kDescription, "echo_soak"};
  harness::useToolStyle(app, kSynopsis);
  CLI::Option* program =
      app.add_option("--server-program", options.serverProgram,
                     "start this server as PATH 127.0.0.1 PORT on a free port, soak it, stop it; it is "
                     "ready once it listens on the port, which is once the port accepts connections (a "
                     "banner is not needed), and it gets 20 s for that")
          ->type_name("PATH");
  CLI::Option* port = app.add_option("--port", options.port, "soak a server already listening on this port")
                          ->type_name("P")->check(harness::wholeNumberFrom(1, 65535))->excludes(program);
  app.add_option("--host", options.host, "its address, a loopback one (default 127.0.0.1)")
      ->type_name("H")->check(harness::loopbackHost());
  // Tied to --port because with --server-program main watches the process it started and replaces
  // this value.
  app.add_option("--pid", options.pid, "with --port: watch process PID's descriptors and memory")
      ->type_name("PID")->check(harness::wholeNumberFrom(1, INT32_MAX))->needs(port);
  app.add_option("--seconds", options.seconds, "how long new sessions start, 1 to 3600 (default 60)")
      ->type_name("S")->check(harness::numberFrom(1, 3600));
  app.add_option("--connections", options.connections, "connections at a time, 1 to 1000 (default 300)")
      ->type_name("N")->check(harness::wholeNumberFrom(1, 1000));
  app.add_option("--seed", options.seed, "repeat the same random choices (printed on every run)")
      ->type_name("N")->check(harness::wholeNumberFrom(0, INT64_MAX));
  app.add_option("--rss-slack-kib", options.rssSlackKib, "resident memory growth allowed (default: 1 MiB or 25%)")
      ->type_name("K")->check(harness::wholeNumberFrom(0, 1LL << 30));
  app.footer(kFooter);
  // Zero or more is the status to exit with, after --help or a usage error; a negative value means
  // the run goes on.
  const int ended = harness::parseCommandLine(app, argc, argv, kUsageStatus);
  if (ended >= 0) return ended;
  // Zero is a valid seed, so the value alone cannot show whether one was given; if none was, main
  // draws one from the clock.
  options.seedGiven = app.count("--seed") > 0;
  if (options.serverProgram.empty() && options.port == 0) {
    harness::writeUsageError(app, "give either --server-program or --port");
    return kUsageStatus;
  }
  return -1;
}

}  // namespace upecho::bench
