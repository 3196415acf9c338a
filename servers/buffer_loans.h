// echo_uring's receive buffers while replies hold them, under one rule: the
// reply is sent from the buffer its receive filled, and the buffer goes back
// to the kernel once the next wait has returned and its completions have
// been dispatched. Not before: until the submission that carries the reply
// has returned, the kernel has not tried the send (MSG_DONTWAIT), and
// another receive could fill the buffer over the reply; and a reply that
// went out short is copied out of it while those completions are
// dispatched. Not much later: an idle connection holds none. Which
// connection a buffer's reply is for is the connection's own to know.
#pragma once

#include <cstddef>
#include <vector>

#include "uring_ring.h"

namespace upecho {

struct BufferLoans {
  std::vector<unsigned> queued;   // replies not yet carried by a wait
  std::vector<unsigned> carried;  // replies the last wait carried
};

// A reply is queued from `bufferId`.
void lendForReply(BufferLoans& loans, unsigned bufferId);

// Just before the wait: what is queued goes to the kernel with it.
void beforeWait(BufferLoans& loans);

// After the wait's completions: the buffers it carried go back. Returns how many.
std::size_t returnCarried(BufferLoans& loans, Ring& ring);

}  // namespace upecho
