// a–z to A–Z in place, every other byte as it is: the echo's one
// transformation, shared by the servers, the benchmark's C++ peers (so that
// the benchmark compares the waits, not two ways of upper-casing) and the
// tools that work out the echo a server owes.
#pragma once

#include <cstddef>
#include <cstring>

namespace upecho {

// Sixteen bytes at a time, GCC's and Clang's vector type, which becomes the
// processor's vector instructions. A peer's bytes are letters or not at
// random, and a branch on each byte, mispredicted half the time, cost more
// than the copies in and out of the kernel at 4 KiB.
inline void upperCase(char* bytes, std::size_t length) {
  using ByteBlock = unsigned char __attribute__((vector_size(16)));
  std::size_t done = 0;
  for (; done + sizeof(ByteBlock) <= length; done += sizeof(ByteBlock)) {
    ByteBlock block;
    std::memcpy(&block, bytes + done, sizeof block);
    // All ones in each byte from a to z; unsigned, so bytes below a wrap past z.
    const ByteBlock lower = reinterpret_cast<ByteBlock>(block - 'a' <= 'z' - 'a');
    block -= lower & ('a' - 'A');
    std::memcpy(bytes + done, &block, sizeof block);
  }
  for (; done < length; ++done) {
    if (bytes[done] >= 'a' && bytes[done] <= 'z') bytes[done] = static_cast<char>(bytes[done] - 'a' + 'A');
  }
}

}  // namespace upecho
