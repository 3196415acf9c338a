/*
 * Upper-cases a read in place and copies it out chunk by chunk: 2500 bytes give copies of 1024,
 * 1024 and 452.
 */
#include "echo_step.h"

#include <algorithm>

#include "chunk_copy.h"
#include "upper_case.h"

namespace upecho {

void echoReceived(int connectionFd, char* bytes, std::size_t length) {
  for (std::size_t offset = 0; offset < length; offset += kChunkSize) {
    const std::size_t chunkLength = std::min(kChunkSize, length - offset);
    upperCase(bytes + offset, chunkLength);
    copyChunk(connectionFd, bytes + offset, chunkLength);
  }
}

}  // namespace upecho
