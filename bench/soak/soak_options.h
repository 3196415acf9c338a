// What echo_soak is asked to do, from its command line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace upecho::bench {

struct SoakOptions {
  std::string serverProgram;  // start this server ourselves...
  std::string host = "127.0.0.1";
  int port = 0;               // ...or soak one already listening here
  pid_t pid = 0;              // whose descriptors and memory to watch (0: not watched)
  double seconds = 60;
  int connections = 300;
  std::uint64_t seed = 0;
  bool seedGiven = false;
  long rssSlackKib = -1;      // growth of resident memory allowed; -1: max(1 MiB, 25%)
};

// Reads the command line into `options`. Returns -1 to run, or the status to
// exit with: 0 after --help, 1 after telling a usage error.
int parseSoakOptions(int argc, char* argv[], SoakOptions& options);

}  // namespace upecho::bench
