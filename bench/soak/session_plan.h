// What one soak connection will do, drawn at random when it opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"

namespace upecho::bench {

enum class Ending {
  kClose,      // close once the whole echo is back
  kHalfClose,  // shutdown(SHUT_WR) after the last byte sent, then read to end of stream
  kReset,      // SO_LINGER 0 close in the middle of the echo
};

enum class Reading {
  kAtOnce,   // whatever has arrived, as soon as it arrives
  kSlow,     // small pieces with pauses between them
  kStalled,  // sends until the server stops reading, reads nothing for a while, then everything
};

struct SessionPlan {
  std::uint64_t seed = 0;                 // of the bytes sent
  std::vector<std::uint64_t> messageEnds; // stream offset where each message ends
  bool pipelined = false;                 // send every message without waiting for echoes
  Ending ending = Ending::kClose;
  Reading reading = Reading::kAtOnce;
  std::size_t slowPiece = 0;
  harness::Nanos slowPause = 0;
  harness::Nanos stallFor = 0;
  std::uint64_t resetAfter = 0;           // echo bytes received before the reset
  std::uint64_t resetPermille = 0;        // a stalled reader's resetAfter, in thousandths of what it sent

  std::uint64_t total() const { return messageEnds.back(); }
};

constexpr std::size_t kLargestMessage = 64 * 1024;
// The most a stalled reader sends before it stops filling, should the server never stop reading.
constexpr std::uint64_t kFillLimit = 32 * 1024 * 1024;

// `mayStall` false: the session reads at once instead of stalling, so that
// the buffers that stalled readers fill stay within bounds.
SessionPlan drawSession(std::uint64_t& random, bool mayStall);

// A stalled reader has filled the buffers with `sent` bytes: that is then all it sends.
void endFilling(SessionPlan& plan, std::uint64_t sent);

// For error messages: enough to recognise the session.
std::string describe(const SessionPlan& plan);

}  // namespace upecho::bench
