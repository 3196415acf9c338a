// The burst: many connections opened at once, one message each.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "clock.h"
#include "histogram.h"

namespace upecho::bench {

struct BurstResult {
  LatencyHistogram latency;    // per connection: from its connect() to its whole echo, ns
  std::uint64_t completed = 0;
  std::uint64_t errors = 0;
  harness::Nanos connectNanos = 0;  // summed over the connections that connected
  std::uint64_t connected = 0;
  harness::Nanos firstConnect = 0;  // when the first connect() was made
  harness::Nanos lastEcho = 0;      // when the last whole echo arrived (0: none did)

  void merge(const BurstResult& other);
};

// One thread's share of the burst: at `startAt`, opens `count` connections
// (numbered from `firstNumber`) back to back, sends `size` bytes on each as
// soon as it is up, and checks each echo; what is not done by `deadline` is an error.
BurstResult runBurst(const sockaddr_in& address, int count, int firstNumber, std::size_t size, harness::Nanos startAt,
                     harness::Nanos deadline);

}  // namespace upecho::bench
