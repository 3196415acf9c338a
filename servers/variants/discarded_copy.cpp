// Stands in for chunk_copy.cpp in the benchmark's copy-free server,
// which shows what the standard-output copy costs.
#include "chunk_copy.h"

namespace upecho {

void copyChunk(const char*, std::size_t) {}
void flushCopies() {}

}  // namespace upecho
