// echo_uring's ring and the receive buffers all its connections share.
#pragma once

#include <liburing.h>

#include <cstddef>
#include <vector>

namespace upecho {

// How a ring is made: echo_uring's main passes the defaults, and each test
// variant's main changes one or two of them.
struct RingSettings {
  // Receive buffers are lent to the kernel through a provided-buffer ring: a
  // connection holds one only from the moment data arrives until its reply
  // has gone out, so an idle connection holds none, and the kernel completes
  // receives a few dozen at a time: 128 buffers (512 KiB) have room for a
  // thousand busy connections, and running short only makes a connection
  // ask again. Every buffer is used in turn, so all of them end up resident.
  // A power of two.
  unsigned receiveBuffers = 128;
  // Enough for a receive and a reply of two thousand connections in one
  // turn; a busier turn submits in the middle to make room.
  unsigned submissionEntries = 4096;
  // The ways of running completions to ask for, in order; the first the
  // kernel accepts is kept. From the cheapest to the most widely accepted:
  // completions run only when the loop waits (DEFER_TASKRUN, which needs
  // SINGLE_ISSUER), then without interrupting the loop (COOP_TASKRUN), then
  // the kernel's default.
  std::vector<unsigned> setupFlagChoices = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                                            IORING_SETUP_COOP_TASKRUN, 0};
};

constexpr unsigned short kReceiveBufferGroup = 0;

struct Ring {
  io_uring ring{};
  io_uring_buf_ring* buffers = nullptr;
  char* bufferMemory = nullptr;
  unsigned bufferCount = 0;
  std::size_t bufferSize = 0;
  // Set (to an errno) when a submission made for want of free entries has
  // failed; the loop then ends as after a failed wait.
  int submissionError = 0;
};

// Sets up the ring as `settings` say, with the first of their set-up flags
// that the kernel accepts, and receive buffers of `bufferSize` bytes each. Returns false
// once the failure has been reported on standard error; where the kernel
// refuses io_uring, or lacks what this server needs of it, the report says
// so and points to echo_epoll.
bool setUpRing(Ring& ring, const RingSettings& settings, std::size_t bufferSize);

char* receiveBuffer(const Ring& ring, unsigned bufferId);

// Gives a buffer back to the kernel for the next receive.
void recycleBuffer(Ring& ring, unsigned bufferId);

// A free submission entry, submitting the queued ones first if none is left;
// null once that submission has failed (submissionError then says why).
io_uring_sqe* nextEntry(Ring& ring);

// The first of `count` free entries in a row, for requests that are linked
// and so must go to the kernel in the same submission; null as nextEntry.
io_uring_sqe* nextEntries(Ring& ring, unsigned count);

}  // namespace upecho
