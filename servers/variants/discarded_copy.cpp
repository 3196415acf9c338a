// Stands in for chunk_copy.cpp in the benchmark's copy-free server,
// which shows what the standard-output copy costs: no copies, but the
// announcements still come out, through the turn's output as always.
#include "chunk_copy.h"

namespace upecho {

void copyChunk(int, const char*, std::size_t) {}
void copyHeldRest(int) {}

}  // namespace upecho
