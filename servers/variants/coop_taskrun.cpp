// Stands in for setup_flags.cpp in a test build that runs completions the
// way a kernel without DEFER_TASKRUN (before Linux 6.1) would have it.
#include "uring_ring.h"

namespace upecho {

extern const unsigned kSetupFlagChoices[] = {IORING_SETUP_COOP_TASKRUN};
extern const std::size_t kSetupFlagChoiceCount = 1;

}  // namespace upecho
