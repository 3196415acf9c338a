// The messages of one echo_load connection, and how a wrong echo is told.
//
// Each connection keeps a stretch of its own pattern stream (letters and other
// bytes) and its upper-cased echo; message k is the `size` bytes starting at a
// shift that moves with k, so consecutive messages differ while nothing is
// generated per round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace upecho::bench {

struct MessageBytes {
  std::vector<char> sent;  // what the connection sends
  std::vector<char> echo;  // what must come back
};

MessageBytes makeMessageBytes(int connectionNumber, std::size_t size);

// Where message number `message` starts in the connection's MessageBytes.
std::size_t messageShift(std::uint64_t message);

// Checks `length` received bytes against the echo expected at `offset` of a
// message; on a mismatch tells which byte on standard error and returns false.
bool echoMatches(const MessageBytes& bytes, std::size_t shift, std::size_t offset,
                 const char* received, std::size_t length, int connectionNumber);

// Errors go to standard error, only the first few of the whole run.
void reportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace upecho::bench
