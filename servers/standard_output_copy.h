// The copy of every echoed chunk on standard output, each followed by a newline.
// Copies are gathered and written together: one write per wake-up instead of two
// per chunk. Whoever writes anything else to standard output flushes them first,
// so that the output keeps its order.
#pragma once

#include <cstddef>

namespace upecho {

struct CopyBuffer {
  static constexpr std::size_t kCapacity = 64 * 1024;
  std::size_t used = 0;
  char bytes[kCapacity];
};

void copyChunk(CopyBuffer& copies, const char* chunk, std::size_t length);
void flushCopies(CopyBuffer& copies);

}  // namespace upecho
