// A port to start a server on.
#pragma once

#include <cstdint>

namespace upecho::harness {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking (the
// kernel's pick); 0 with errno set if no socket could be bound. Another
// process may take it before the caller does: see startOnFreePort.
uint16_t freeLoopbackPort();

}  // namespace upecho::harness
