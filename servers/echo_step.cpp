#include "echo_step.h"

#include <algorithm>

#include "chunk_copy.h"

namespace upecho {

void upperCase(char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] = static_cast<char>(bytes[i] - 'a' + 'A');
  }
}

void echoReceived(int connectionFd, char* bytes, std::size_t length) {
  for (std::size_t offset = 0; offset < length; offset += kChunkSize) {
    const std::size_t chunkLength = std::min(kChunkSize, length - offset);
    upperCase(bytes + offset, chunkLength);
    copyChunk(connectionFd, bytes + offset, chunkLength);
  }
}

}  // namespace upecho
