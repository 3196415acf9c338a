// Stands in for echo_uring's submission queue size in a test build, so that
// a few clients make the loop submit in the middle of a turn.
#include "uring_ring.h"

namespace upecho {

extern const unsigned kSubmissionEntries = 8;

}  // namespace upecho
