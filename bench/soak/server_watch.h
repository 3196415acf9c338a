// The soak's look at a server from the outside: one exchange of its own.
// (Its descriptors and memory come from the harness's /proc reading.)
#pragma once

#include <netinet/in.h>

namespace upecho::bench {

// One short exchange with the server on a connection of its own, ended by
// us and then by the server (awaited a while) before it is closed; true if
// the right echo came back in time.
bool probeEcho(const sockaddr_in& address);

}  // namespace upecho::bench
