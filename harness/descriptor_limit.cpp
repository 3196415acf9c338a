/*
 * Lifts the soft open-file limit, leaving the hard one as it is.
 */
#include "descriptor_limit.h"

#include <algorithm>

namespace upecho::harness {

rlim_t raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t target = std::min(wanted, limit.rlim_max);
  // With soft 1024, hard 4096 and 8192 wanted, the target is 4096.
  if (target <= limit.rlim_cur) return limit.rlim_cur;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = target;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? target : before;
}

}  // namespace upecho::harness
