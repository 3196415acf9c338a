// The client side of every case: connections that send given bytes, in
// given pieces and at given times, check every byte that comes back against
// the echo owed, and note how long each waited. All of a case's connections
// run at once on one event loop, up to the case's deadline.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client_flow.h"
#include "clock.h"

namespace upecho::check {

using harness::Nanos;

// What the server must do to each byte: upper-case a to z, or nothing.
enum class Expect { kUpper, kSame };

// A case fails once no echo byte has come back and no connection has been
// made on any of its connections for the stall bound while some are owed:
// the server has stopped, not slowed down. 10 s, long enough for the
// kernel's later tries of a connect that a full accept queue dropped, or half
// of each case's deadline if that is shorter; set once for the whole run.
constexpr Nanos kLongestStallBound = 10 * harness::kNanosPerSecond;
void setStallBound(Nanos caseTimeout);
Nanos stallBound();

struct Flow {
  // Set by the case.
  std::string label;                     // "connection 3", for the verdict
  std::string sent;                      // everything the connection sends
  std::string echo;                      // what must come back for it
  std::vector<std::size_t> messageEnds;  // one message at a time: the next goes once this one is back whole; empty: no waiting
  std::size_t sendPiece = 0;             // at most this many bytes per send (0: as many as the socket takes)
  Nanos sendPause = 0;                   // after each piece, and after each whole echo before the next message
  std::size_t readPiece = 0;             // at most this many bytes per read (0: 64 KiB)
  Nanos readPause = 0;                   // after each read
  bool shutWriteAtEnd = false;           // shutdown(SHUT_WR) after the last byte; then the server's end of stream is owed
  Nanos replyBound = 0;                  // an echo owed must make progress within this (0: the deadline alone)
  int receiveBuffer = 0;                 // SO_RCVBUF, small to make the server's sends partial (0: the kernel's)
  bool holdOpen = false;                 // once done, stays open until every flow has ended

  // Kept by runFlows.
  harness::ClientFlow client;  // handed over connected (harness::adoptFlow), or connected at the start
  std::size_t message = 0;
  bool done = false;
  bool slow = false;         // still under way, its bytes right, at the deadline
  std::string failure;       // why it failed; empty while it has not
  Nanos nextSendAt = 0;
  Nanos nextReadAt = 0;
  Nanos waitingSince = 0;    // since when an owed echo has made no progress (0: none owed)
  Nanos longestWait = 0;
  Nanos ranFor = 0;          // from the start of runFlows to its end
};

// A flow that sends `sent` and is owed its echo as `expect` has it.
Flow makeFlow(std::string label, std::string sent, Expect expect);

// The bytes of the pattern stream `seed` from its start.
std::string patternBytes(std::uint64_t seed, std::size_t length);

// Runs every flow to its end: all connect at once (those not handed over
// connected), then send and receive as they are set. Returns once each flow
// is done or has failed. When nothing has moved on any of them for
// the stall bound, those still running fail; at `deadline`, those still running
// are slow if echo came within the stall bound, else they fail. Closes
// every descriptor.
void runFlows(std::vector<Flow>& flows, const sockaddr_in& address, Nanos deadline);

struct FlowsOutcome {
  int failed = 0;
  const Flow* firstFailed = nullptr;
  int slow = 0;
  const Flow* firstSlow = nullptr;
  std::size_t received = 0;  // echo bytes back, over every flow
  std::size_t owed = 0;      // echo bytes owed in all
  Nanos ranFor = 0;
  Nanos longestWait = 0;
  const Flow* longestWaiter = nullptr;
};

FlowsOutcome outcomeOf(const std::vector<Flow>& flows);

// "connection 3: <failure>", and how many others failed, for a verdict.
std::string failureText(const FlowsOutcome& outcome, std::size_t flowCount);

// What was still under way at the deadline, the rate seen and what was left,
// for a slow verdict.
std::string slownessText(const FlowsOutcome& outcome, std::size_t flowCount);

// Where `received` first differs from `expected` at `offset`, in words:
// "at byte N: expected 41 42 43, received 61 62 63".
std::string differenceText(const char* expected, const char* received, std::size_t length, std::size_t offset);

std::string secondsText(Nanos nanos);  // "2.31 s"
std::string mibText(double bytes);     // "1.5 MiB"

}  // namespace upecho::check
