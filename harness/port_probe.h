// Whether a server listens yet, for servers whose standard output is not
// ours to read (the benchmark sends it to /dev/null), so the banner is unseen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace upecho::harness {

// True if a connection to 127.0.0.1:`port` is accepted (it is closed at once).
bool acceptsConnections(uint16_t port);

// Tries acceptsConnections every few milliseconds until it is true (true),
// until `deadline` or until process `pid` has ended, if one is given (false).
bool awaitAcceptingPort(uint16_t port, std::chrono::steady_clock::time_point deadline, pid_t pid = -1);

}  // namespace upecho::harness
