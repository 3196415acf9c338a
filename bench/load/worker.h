// One load thread: drives its share of the active connections (closed or open
// loop) on an epoll instance of its own, checking every echoed byte.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clock.h"
#include "histogram.h"

namespace upecho::bench {

// The phases of a run, the same for every thread.
struct RunPhases {
  harness::Nanos start = 0;          // sending begins (warm-up)
  harness::Nanos measureStart = 0;   // figures count from here...
  harness::Nanos measureEnd = 0;     // ...to here; then no new message
  harness::Nanos drainDeadline = 0;  // echoes still missing by then are errors
};

struct WorkerPlan {
  std::vector<int> fds;             // connected, non-blocking
  std::vector<int> numbers;         // each connection's number in the whole run
  std::vector<int> stalledFds;      // send until full, never read
  std::size_t size = 64;
  harness::Nanos interval = 0;  // open loop: between one connection's messages; 0 = closed loop
  harness::Nanos spacing = 0;   // open loop: between consecutive connections' first messages
  RunPhases phases;
};

struct WorkerResult {
  LatencyHistogram latency;          // nanoseconds
  std::uint64_t roundTrips = 0;      // echoes completed in the measured window
  std::uint64_t messagesSent = 0;    // messages whose time (sent or scheduled) fell in the window
  std::uint64_t behindSchedule = 0;  // open loop: messages due in the window but never sent
  std::uint64_t errors = 0;
  harness::Nanos cpuNanos = 0;  // this thread's CPU time in the window
  std::atomic<std::uint64_t> progress{0};  // all echoes so far, for the progress line
};

void runWorker(const WorkerPlan& plan, WorkerResult& result);

}  // namespace upecho::bench
