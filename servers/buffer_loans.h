// echo_uring's receive buffers while connections hold them, under one rule:
// the reply is sent from the buffer its receive filled, and the buffer goes
// back to the kernel once the next wait has returned and its completions
// have been dispatched. Not before: until the submission that carries the
// reply has returned, the kernel has not tried the send (MSG_DONTWAIT), and
// another receive could fill the buffer over the reply; and a reply that
// went out short is copied out of it while those completions are
// dispatched. Not much later: an idle connection holds none.
#pragma once

#include <vector>

#include "uring_ring.h"

namespace upecho {

// The reply a connection's held buffer carries.
struct Loan {
  unsigned bufferId = 0;
  unsigned length = 0;
};

struct BufferLoans {
  std::vector<Loan> byConnection;  // by descriptor; meaningful while held
  std::vector<unsigned> queued;    // replies not yet carried by a wait
  std::vector<unsigned> carried;   // replies the last wait carried
};

// A reply of `length` bytes is queued from `bufferId` for `connectionFd`.
void lendForReply(BufferLoans& loans, int connectionFd, unsigned bufferId, unsigned length);

// The reply the connection's buffer carries, for one that went out short.
const Loan& loanOf(const BufferLoans& loans, int connectionFd);

// Just before the wait: what is queued goes to the kernel with it.
void beforeWait(BufferLoans& loans);

// After the wait's completions: the buffers it carried go back. Returns how many.
std::size_t returnCarried(BufferLoans& loans, Ring& ring);

}  // namespace upecho
