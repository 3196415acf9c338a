#include "uring_ring.h"

namespace upecho {

// Enough for a thousand connections whose data arrives in one turn, and at
// 4 KiB each still small: 4 MiB, resident only once the kernel has used them.
extern const unsigned kReceiveBuffers = 1024;

}  // namespace upecho
