// The one writer of a server's standard output. Everything a turn puts out,
// the copies of echoed chunks and the announcements alike, is gathered here
// in the order it happened and written with write(2) at the turn's end, or
// at once before anything that must not wait (the banner, a line on
// standard error): the order on standard output holds by construction.
// Each thread that serves gathers its own; each write is whole, under one
// lock.
// It may not touch sockets or standard error, and knows nothing of
// connections.
#pragma once

#include <cstddef>

namespace upecho {

// The most one call of outputRoom may ask for.
constexpr std::size_t kOutputCapacity = 64 * 1024;

// Where the next `length` bytes (at most kOutputCapacity) go: what is
// gathered is written out first if they would not fit. Hand the end of what
// was put there to outputGathered.
char* outputRoom(std::size_t length);
void outputGathered(const char* end);

// Gathers `length` bytes.
void gatherOutput(const char* bytes, std::size_t length);

// Writes what is gathered: at the turn's end, and before anything goes to
// standard error.
void flushOutput();

// write(2) until all of `bytes` has gone or writing fails; short writes and
// EINTR are carried on from. False if writing failed (errno set).
bool writeAll(int fd, const char* bytes, std::size_t length);

}  // namespace upecho
