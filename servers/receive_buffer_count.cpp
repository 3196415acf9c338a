#include "uring_ring.h"

namespace upecho {

// A buffer is held only from a receive's completion until its reply has been
// tried, within the same turn, and the kernel completes receives a few dozen
// at a time: 128 buffers (512 KiB) have room for a thousand busy connections,
// and running short only makes a connection ask again. Every buffer is used
// in turn, so all of them end up resident: fewer means less memory.
extern const unsigned kReceiveBuffers = 128;

}  // namespace upecho
