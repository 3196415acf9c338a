// Stands in for chunk_copy.cpp in the benchmark's copy-free server,
// which shows what the standard-output copy costs.
#include "chunk_copy.h"

namespace upecho {

void copyChunk(int, const char*, std::size_t) {}
void copyHeldRest(int) {}
void flushCopies() {}

}  // namespace upecho
