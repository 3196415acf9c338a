#include "uring_ring.h"

namespace upecho {

// From the cheapest to the most widely accepted: completions run only when
// the loop waits (DEFER_TASKRUN, which needs SINGLE_ISSUER), then without
// interrupting the loop (COOP_TASKRUN), then the kernel's default.
extern const unsigned kSetupFlagChoices[] = {
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
    IORING_SETUP_COOP_TASKRUN,
    0,
};
extern const std::size_t kSetupFlagChoiceCount = 3;

}  // namespace upecho
