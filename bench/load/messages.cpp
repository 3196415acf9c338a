/*
 * Prepares each connection's messages once and compares echoes against them, so that a round trip
 * costs only a memcmp. It also holds the error printing shared by all threads, limited by one
 * atomic counter.
 */
#include "messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pattern.h"
#include "whole_line.h"

namespace upecho::bench {

using namespace harness;
namespace {

constexpr std::size_t kShiftRange = 256;
// Messages 0, 1, 2 and 3 start at 0, 97, 194 and 35 (291 - 256).
constexpr std::uint64_t kShiftStep = 97;  // odd, so the shifts go round all of the range
constexpr int kErrorsTold = 10;

std::atomic<int> errorsTold{0};

}  // namespace

MessageBytes makeMessageBytes(int connectionNumber, std::size_t size) {
  MessageBytes bytes;
  // The largest shift is 255, so 256 extra bytes keep each message inside the buffer.
  std::size_t length = size + kShiftRange;
  std::uint64_t seed = 0x5EED0000ULL + static_cast<std::uint64_t>(connectionNumber);
  bytes.sent.resize(length);
  fillPattern(seed, 0, bytes.sent.data(), length);
  bytes.echo = bytes.sent;
  upperCase(bytes.echo.data(), length);
  return bytes;
}

std::size_t messageShift(std::uint64_t message) {
  return static_cast<std::size_t>((message * kShiftStep) % kShiftRange);
}

bool echoMatches(const MessageBytes& bytes, std::size_t shift, std::size_t offset,
                 const char* received, std::size_t length, int connectionNumber) {
  const char* expected = bytes.echo.data() + shift + offset;
  if (std::memcmp(expected, received, length) == 0) return true;
  // Needs no length check, because memcmp has already found a difference. The caller must keep
  // shift, offset and length within the buffer.
  std::size_t wrong = 0;
  while (expected[wrong] == received[wrong]) ++wrong;
  reportError("connection %d: echo byte %zu is 0x%02x, expected 0x%02x (sent 0x%02x)\n",
              connectionNumber, offset + wrong, static_cast<unsigned char>(received[wrong]),
              static_cast<unsigned char>(expected[wrong]),
              static_cast<unsigned char>(bytes.sent[shift + offset + wrong]));
  return false;
}

void reportError(const char* format, ...) {
  // fetch_add gives each caller its own number: 0 to 9 are printed, 10 prints the closing notice
  // once, and later ones are dropped.
  int told = errorsTold.fetch_add(1);
  if (told > kErrorsTold) return;
  if (told == kErrorsTold) {
    harness::writeWhole("echo_load: more errors, not shown\n");
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  // One write per message: the worker threads report at the same time.
  harness::writeWhole("echo_load: " + harness::formattedList(format, arguments));
  va_end(arguments);
}

}  // namespace upecho::bench
