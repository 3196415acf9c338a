// What echo_load is asked to do, from its command line.
#pragma once

#include <cstddef>
#include <string>

namespace upecho::bench {

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  int connections = 1;      // active, each with one message in flight
  std::size_t size = 64;    // bytes per message
  int idle = 0;             // connections held open without a word
  double durationSeconds = 5;
  double warmupSeconds = 1;
  int threads = 0;          // 0: min(connections, cores - 1, 8), at least 1
  double rate = 0;          // messages per second in all; 0 = closed loop
  int stall = 0;            // connections that send and never read
  int burst = 0;            // connections opened at once, one message each
  bool quiet = false;       // only the result line
};

// Reads the command line into `options`. Returns -1 to run, or the status to
// exit with: 0 after --help, 1 after telling a usage error.
int parseLoadOptions(int argc, char* argv[], LoadOptions& options);

// The worker thread count the options come to on this machine.
int workerThreadCount(const LoadOptions& options);

}  // namespace upecho::bench
