// This process's own descriptor limit, for holding thousands of connections.
#pragma once

#include <sys/resource.h>

namespace upecho::harness {

// Raises this process's soft RLIMIT_NOFILE to `wanted`, or to the hard limit
// if `wanted` is above it (the default asks for the hard limit); never lowers
// it. Children started afterwards inherit it. Returns the soft limit now in
// force: below what was wanted (and errno set) if it could not be raised.
rlim_t raiseDescriptorLimit(rlim_t wanted = RLIM_INFINITY);

}  // namespace upecho::harness
