/*
 * Buffer ids pass from `queued` to `carried` before a wait, and from there back to the ring after
 * it.
 */
#include "buffer_loans.h"

namespace upecho {

void lendForReply(BufferLoans& loans, unsigned bufferId) { loans.queued.push_back(bufferId); }

void beforeWait(BufferLoans& loans) {
  // Appended, so ids still in `carried` are kept.
  loans.carried.insert(loans.carried.end(), loans.queued.begin(), loans.queued.end());
  loans.queued.clear();
}

std::size_t returnCarried(BufferLoans& loans, Ring& ring) {
  const std::size_t count = loans.carried.size();
  for (unsigned bufferId : loans.carried) recycleBuffer(ring, bufferId);
  loans.carried.clear();
  return count;
}

}  // namespace upecho
