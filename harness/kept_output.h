// A child's standard output and error kept in two files while it runs, each
// at most a cap: what comes beyond it is read and counted, never kept, so a
// child can neither fill the disk nor stall on a full pipe.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include "clock.h"

namespace upecho::harness {

// Of each file.
inline constexpr long long kKeptOutputCap = 16LL << 20;

struct KeptOutput {
  int pipes[2] = {-1, -1};  // the reading ends, standard output's first
  int files[2] = {-1, -1};
  std::atomic<long long> beyondCap{0};  // bytes read but not kept, of both
  std::atomic<int> pipesOpen{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Starts keeping what comes on the two pipes in the two files; takes over
// all four descriptors.
void startKeeping(KeptOutput& kept, const int pipes[2], const int files[2]);

// Waits at most `patience` for both pipes to end (every writer gone), then
// stops and closes everything; does nothing if never started.
void finishKeeping(KeptOutput& kept, Nanos patience);

}  // namespace upecho::harness
