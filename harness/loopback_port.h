// A port to start a server on.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace upecho::harness {

// A TCP port of `address` (its port ignored) that nothing holds at the
// moment of asking: bound with port 0, read back and let go (the kernel's
// pick); 0 with errno set if no socket could be bound. Another process may
// take it before the caller does: see startOnFreePort.
uint16_t freePortOn(sockaddr_in address);

// The same on 127.0.0.1.
uint16_t freeLoopbackPort();

}  // namespace upecho::harness
