#include "echo_step.h"

#include <algorithm>
#include <cstring>

#include "chunk_copy.h"

namespace upecho {
namespace {

char upperCased(char byte) { return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte; }

// Sixteen bytes at a time, GCC's and Clang's vector type, which becomes the
// processor's vector instructions. A peer's bytes are letters or not at
// random, and a branch on each byte, mispredicted half the time, cost more
// than the copies in and out of the kernel at 4 KiB.
using ByteBlock = unsigned char __attribute__((vector_size(16)));

}  // namespace

void upperCase(char* bytes, std::size_t length) {
  std::size_t done = 0;
  for (; done + sizeof(ByteBlock) <= length; done += sizeof(ByteBlock)) {
    ByteBlock block;
    std::memcpy(&block, bytes + done, sizeof block);
    // All ones in each byte from a to z; unsigned, so bytes below a wrap past z.
    const ByteBlock lower = reinterpret_cast<ByteBlock>(block - 'a' <= 'z' - 'a');
    block -= lower & ('a' - 'A');
    std::memcpy(bytes + done, &block, sizeof block);
  }
  for (; done < length; ++done) bytes[done] = upperCased(bytes[done]);
}

void echoReceived(int connectionFd, char* bytes, std::size_t length) {
  for (std::size_t offset = 0; offset < length; offset += kChunkSize) {
    const std::size_t chunkLength = std::min(kChunkSize, length - offset);
    upperCase(bytes + offset, chunkLength);
    copyChunk(connectionFd, bytes + offset, chunkLength);
  }
}

}  // namespace upecho
