// Stands in for echo_uring's count of receive buffers in a test build, so
// that a few clients are enough to find them all in use.
#include "uring_ring.h"

namespace upecho {

extern const unsigned kReceiveBuffers = 8;

}  // namespace upecho
