#include "uring_ring.h"

namespace upecho {

// Enough for a receive and a reply of two thousand connections in one turn;
// a busier turn submits in the middle to make room.
extern const unsigned kSubmissionEntries = 4096;

}  // namespace upecho
