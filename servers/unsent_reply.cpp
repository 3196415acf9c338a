/*
 * Copies a reply's unsent tail aside, then counts it down without moving the bytes.
 */
#include "unsent_reply.h"

#include <cstring>

namespace upecho {

void keepUnsent(UnsentReply& unsent, const char* reply, std::size_t length, std::size_t sent) {
  unsent.offset = 0;
  unsent.length = length - sent;
  std::memcpy(unsent.bytes, reply + sent, unsent.length);
}

bool accountSent(UnsentReply& unsent, std::size_t sent) {
  unsent.offset += sent;
  // Unsigned, so `sent` must not exceed what is left, or this wraps.
  unsent.length -= sent;
  return unsent.length == 0;
}

}  // namespace upecho
