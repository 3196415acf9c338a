// The soak itself: a fixed number of connection slots, each running one
// random session after another until the time is up, every echoed byte checked.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "clock.h"

namespace upecho::bench {

struct SoakTotals {
  std::uint64_t sessions = 0;      // connections opened
  std::uint64_t served = 0;        // ...and carried through as planned
  std::uint64_t failed = 0;        // ...ended otherwise (see standard error)
  std::uint64_t closes = 0;
  std::uint64_t halfCloses = 0;
  std::uint64_t resets = 0;
  std::uint64_t slowReaders = 0;
  std::uint64_t stalledReaders = 0;
  std::uint64_t fills = 0;         // stalled readers that filled the buffers...
  std::uint64_t bytesFilled = 0;   // ...with so many bytes in all
  std::uint64_t largestFill = 0;
  std::uint64_t bytesEchoed = 0;   // received and found right
  std::uint64_t lost = 0;          // sent, never echoed, on connections we did not reset
  std::uint64_t corrupted = 0;     // received but wrong, or never sent at all
};

struct SoakSettings {
  sockaddr_in address{};
  int connections = 300;
  harness::Nanos duration = 0;
  std::uint64_t seed = 0;
};

// Runs the soak; returns once every connection it opened is closed.
SoakTotals runSoak(const SoakSettings& settings);

}  // namespace upecho::bench
