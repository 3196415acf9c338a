// echo_uring's ring and the receive buffers all its connections share.
#pragma once

#include <liburing.h>

#include <cstddef>

namespace upecho {

// Receive buffers are lent to the kernel through a provided-buffer ring: a
// connection holds one only from the moment data arrives until its reply has
// gone out, so an idle connection holds none. How many there are (a power of
// two) is defined by receive_buffer_count.cpp, which a test build replaces
// with a handful, to see them run out.
extern const unsigned kReceiveBuffers;
// The submission queue's size, defined by submission_entry_count.cpp, which
// a test build replaces with a handful, to make the loop submit in the middle
// of a turn.
extern const unsigned kSubmissionEntries;
// The ways of running completions that the set-up asks for, in order; the
// first the kernel accepts is kept. Defined by setup_flags.cpp, which a test
// build replaces to pin one and so test the loop in each.
extern const unsigned kSetupFlagChoices[];
extern const std::size_t kSetupFlagChoiceCount;
constexpr unsigned short kReceiveBufferGroup = 0;

struct Ring {
  io_uring ring{};
  io_uring_buf_ring* buffers = nullptr;
  char* bufferMemory = nullptr;
  std::size_t bufferSize = 0;
  // Set (to an errno) when a submission made for want of free entries has
  // failed; the loop then ends as after a failed wait.
  int submissionError = 0;
};

// Sets up the ring with the first of kSetupFlagChoices that the kernel
// accepts, and the receive buffers of `bufferSize` bytes each. Returns false
// once the failure has been reported on standard error; where the kernel
// refuses io_uring, or lacks what this server needs of it, the report says
// so and points to echo_epoll.
bool setUpRing(Ring& ring, std::size_t bufferSize);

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
