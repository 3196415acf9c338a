// Stands in for the standard output copy in the benchmark's copy-free server,
// which shows what the copy costs.
#include "standard_output_copy.h"

namespace upecho {

void copyChunk(CopyBuffer&, const char*, std::size_t) {}
void flushCopies(CopyBuffer&) {}

}  // namespace upecho
