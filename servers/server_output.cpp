#include "server_output.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace upecho {
namespace {

// The longest announcement: "client[sockfd:" a descriptor number and
// "] closed connected\n", or "received from " an address, a port and "\n".
constexpr std::size_t kAnnouncementMost = 64;

void announce(const char* format, ...) __attribute__((format(printf, 1, 2)));

void announce(const char* format, ...) {
  char* room = outputRoom(kAnnouncementMost);
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(room, kAnnouncementMost, format, arguments);
  va_end(arguments);
  if (length > 0) outputGathered(room + length);
}

// Standard error says what went wrong; its lines come after everything the
// server wrote on standard output before them.
void complain(const char* line, std::size_t length) {
  flushOutput();
  writeAll(STDERR_FILENO, line, length);
}

// A line no longer than a pipe's atomic write fits whole into a pipe that
// poll(2) finds writable, so the write that follows does not wait. False if
// it was not written.
bool complainWithoutWaiting(const char* line, std::size_t length) {
  flushOutput();
  pollfd standardError{STDERR_FILENO, POLLOUT, 0};
  if (poll(&standardError, 1, 0) != 1 || !(standardError.revents & POLLOUT)) return false;
  return writeAll(STDERR_FILENO, line, length);
}

constexpr std::size_t kLineMost = 256;

// "WHAT: REASON" and `more` after it; its length.
std::size_t failureLine(char (&line)[kLineMost], const char* what, int error, const char* more) {
  const int length = std::snprintf(line, sizeof line, "%s: %s%s\n", what, std::strerror(error), more);
  return length > 0 ? std::min(static_cast<std::size_t>(length), sizeof line - 1) : 0;
}

using Clock = std::chrono::steady_clock;

// The one cause of failure being counted.
struct Repeats {
  std::string what;
  int error = 0;
  Clock::time_point lastShown;
  unsigned long unshown = 0;
};
// One count for the whole server: echo_uring's workers, threads of one
// process, fail alike at the descriptor limit they share.
Repeats repeats;
std::mutex repeatsHeld;
// Read without the lock by noteRepeatsSoFar, at every connection taken.
std::atomic<bool> repeatsUnshown{false};

void showRepeats(Clock::time_point now) {
  const long seconds = std::max(1L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                        now - repeats.lastShown).count()));
  char more[96];
  if (seconds == 1) {
    std::snprintf(more, sizeof more, " (%lu more in the last second)", repeats.unshown);
  } else {
    std::snprintf(more, sizeof more, " (%lu more in the last %ld seconds)", repeats.unshown, seconds);
  }
  char line[kLineMost];
  // Unwritten, they are counted on into the next line.
  if (!complainWithoutWaiting(line, failureLine(line, repeats.what.c_str(), repeats.error, more))) return;
  repeats.unshown = 0;
  repeats.lastShown = now;
}

}  // namespace

void printBanner() {
  static const char banner[] = "waiting for client...\n";
  gatherOutput(banner, sizeof banner - 1);
  flushOutput();
}

void announcePeer(const sockaddr_in& peer) {
  char peerText[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
  announce("received from %s:%d\n", peerText, ntohs(peer.sin_port));
}

void announceClosed(int connectionFd) { announce("client[sockfd:%d] closed connected\n", connectionFd); }

void reportFailure(const char* what) {
  char line[kLineMost];
  complain(line, failureLine(line, what, errno, ""));
}

void reportComplaint(const char* line) { complain(line, std::strlen(line)); }

void noteFailure(const char* what) {
  char line[kLineMost];
  complainWithoutWaiting(line, failureLine(line, what, errno, ""));
}

void noteComplaint(const char* line) { complainWithoutWaiting(line, std::strlen(line)); }

void noteRepeatedFailure(const char* what) {
  const int error = errno;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> held(repeatsHeld);
  if (repeats.error == error && repeats.what == what) {
    ++repeats.unshown;
    if (now - repeats.lastShown >= std::chrono::seconds(1)) showRepeats(now);
  } else {
    if (repeats.unshown > 0) showRepeats(now);
    repeats.what = what;
    repeats.error = error;
    repeats.lastShown = now;
    char line[kLineMost];
    repeats.unshown = complainWithoutWaiting(line, failureLine(line, what, error, "")) ? 0 : 1;
  }
  repeatsUnshown.store(repeats.unshown > 0, std::memory_order_relaxed);
}

void noteRepeatsSoFar() {
  if (!repeatsUnshown.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> held(repeatsHeld);
  if (repeats.unshown > 0) showRepeats(Clock::now());
  repeatsUnshown.store(repeats.unshown > 0, std::memory_order_relaxed);
}

}  // namespace upecho
