// A port to start a server on, and its reservation among the processes
// that pick ports this way.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace upecho::harness {

// A TCP port of `address` (its port ignored) that nothing holds at the
// moment of asking, reserved for this process; 0 with errno set if none
// could be found. It comes from below the kernel's ephemeral range, so that
// no connection's local port takes it before the server binds it, and its
// reservation keeps every other process that picks this way off it until
// letPortGo or the end of this process. A process that binds ports by
// other means may still take it: see startOnFreePort.
uint16_t freePortOn(sockaddr_in address);

// The same on 127.0.0.1.
uint16_t freeLoopbackPort();

// Ends the reservation of a port freePortOn gave; nothing if it gave none.
void letPortGo(uint16_t port);

}  // namespace upecho::harness
