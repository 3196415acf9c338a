#include "soak_options.h"

#include <cstdint>
#include <vector>

#include "arguments.h"

namespace upecho::bench {
namespace {

bool applyArgument(const NamedArgument& argument, SoakOptions& options, std::string& problem) {
  const std::string& name = argument.name;
  if (name == "server-program") {
    options.serverProgram = argument.value;
    return true;
  }
  if (name == "host") {
    options.host = argument.value;
    return true;
  }
  if (name == "seconds") return readDecimal(argument, 1, 3600, options.seconds, problem);
  if (name == "port") return readInto(argument, 1, 65535, options.port, problem);
  if (name == "pid") return readInto(argument, 1, INT32_MAX, options.pid, problem);
  if (name == "connections") return readInto(argument, 1, 1000, options.connections, problem);
  if (name == "rss-slack-kib") return readInto(argument, 0, 1LL << 30, options.rssSlackKib, problem);
  if (name == "seed") {
    options.seedGiven = true;
    return readInto(argument, 0, INT64_MAX, options.seed, problem);
  }
  problem = "unknown option --" + name;
  return false;
}

}  // namespace

SoakCommand parseSoakOptions(int argc, char* argv[], SoakOptions& options, std::string& problem) {
  std::vector<NamedArgument> arguments;
  if (!splitArguments(argc, argv, {"help"}, arguments, problem)) return SoakCommand::kUsageError;
  for (const NamedArgument& argument : arguments) {
    if (argument.name == "help") return SoakCommand::kHelp;
    if (!applyArgument(argument, options, problem)) return SoakCommand::kUsageError;
  }
  if (options.serverProgram.empty() == (options.port == 0)) {
    problem = "give either --server-program or --port";
    return SoakCommand::kUsageError;
  }
  if (!options.serverProgram.empty() && options.pid != 0) {
    problem = "--pid goes with --port: a server started here is watched anyway";
    return SoakCommand::kUsageError;
  }
  return SoakCommand::kRun;
}

void printSoakUsage(std::FILE* stream) {
  std::fputs(
      "usage: echo_soak (--server-program PATH | --port P [--host 127.0.0.1] [--pid PID])\n"
      "                 [--seconds 60] [--connections 300] [--seed N] [--rss-slack-kib K]\n"
      "Soaks an upper-casing echo server on this machine: for --seconds, --connections at a\n"
      "time with random message sizes up to 64 KiB, resets, half-closes, slow and stalled\n"
      "readers, and a new connection as each one ends. Every echoed byte is checked.\n"
      "  --server-program PATH  start this server on 127.0.0.1 and a free port, soak it, stop it\n"
      "  --port P, --pid PID    soak a server already listening; watch process PID\n"
      "  --seed N               repeat the same random choices (printed on every run)\n"
      "  --rss-slack-kib K      resident memory growth allowed (default: 1 MiB or 25%)\n"
      "Passes (exit 0) when no byte was lost or corrupted, no connection failed, the server\n"
      "is still running, its descriptors came back to their number before the load and its\n"
      "resident memory to within the slack. Exit 1 otherwise or on a usage error.\n"
      "Last line: soak connections=N bytes=N lost=N corrupted=N fds_before=N fds_after=N\n"
      "rss_kib_before=N rss_kib_after=N result=pass|fail\n",
      stream);
}

}  // namespace upecho::bench
