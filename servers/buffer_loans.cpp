#include "buffer_loans.h"

namespace upecho {

void lendForReply(BufferLoans& loans, int connectionFd, unsigned bufferId, unsigned length) {
  const auto index = static_cast<std::size_t>(connectionFd);
  if (loans.byConnection.size() <= index) loans.byConnection.resize(index + 1);
  loans.byConnection[index] = Loan{bufferId, length};
  loans.queued.push_back(bufferId);
}

const Loan& loanOf(const BufferLoans& loans, int connectionFd) {
  return loans.byConnection[static_cast<std::size_t>(connectionFd)];
}

void beforeWait(BufferLoans& loans) {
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
