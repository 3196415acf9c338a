// echo_uring's whole life, from the command line to the end of its loop,
// with the ring made as a main's settings say: echo_uring's own main and each
// test variant's are this call and their settings.
#pragma once

#include "uring_ring.h"

namespace upecho {

// Returns the exit status.
int runUringServer(int argc, char* argv[], const RingSettings& settings);

}  // namespace upecho
