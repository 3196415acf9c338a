// Stands in for setup_flags.cpp in a test build that runs completions the
// kernel's default way, the set-up's last resort: whenever they come,
// interrupting the loop.
#include "uring_ring.h"

namespace upecho {

extern const unsigned kSetupFlagChoices[] = {0};
extern const std::size_t kSetupFlagChoiceCount = 1;

}  // namespace upecho
