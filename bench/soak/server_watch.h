// What the soak watches in the server process: open descriptors and resident
// memory, from /proc.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

namespace upecho::bench {

// Number of descriptors `pid` has open, or -1 if it cannot be read.
int openDescriptorCount(pid_t pid);

// VmRSS of `pid` in KiB, or -1 if it cannot be read.
long residentKib(pid_t pid);

// One short exchange with the server on a connection of its own, closed at
// the end; true if the right echo came back in time.
bool probeEcho(const sockaddr_in& address);

}  // namespace upecho::bench
