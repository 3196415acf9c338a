#include "poll_wait.h"

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "server_output.h"

namespace upecho {
namespace {

constexpr int kSlots = 2048;
// The first slot that is never filled: at most 1023 connections at once.
constexpr int kClientLimit = 1024;

constexpr ReadinessFlags kPollReadiness = {POLLIN, POLLOUT, POLLERR | POLLHUP};

struct PollTable {
  pollfd slots[kSlots];
  int highest = 0;  // highest slot ever filled; every wait covers 0 to it
  // The slot of each watched descriptor, by descriptor number; -1 for none.
  std::vector<int> slotOf;
};

// Static: 2048 slots would crowd the stack, and the table lives as long as
// the process anyway.
PollTable table;

int& slotOf(int fd) {
  const std::size_t index = static_cast<std::size_t>(fd);
  if (index >= table.slotOf.size()) table.slotOf.resize(index + 1, -1);
  return table.slotOf[index];
}

short eventsFor(unsigned interest) {
  short events = 0;
  if (interest & kReadable) events |= POLLIN;
  if (interest & kWritable) events |= POLLOUT;
  return events;
}

bool setUp(int listenFd) {
  table.slots[0] = {listenFd, POLLIN, 0};
  for (int slot = 1; slot < kSlots; ++slot) table.slots[slot] = {-1, 0, 0};
  slotOf(listenFd) = 0;
  return true;
}

// Lowest free slot first, so freed slots are reused before the table grows.
bool watch(int fd) {
  int slot = 1;
  while (table.slots[slot].fd != -1) ++slot;
  if (slot == kClientLimit) {
    noteComplaint("too many clients\n");
    return false;
  }
  table.slots[slot] = {fd, POLLIN, 0};
  slotOf(fd) = slot;
  if (slot > table.highest) table.highest = slot;
  return true;
}

bool changeInterest(int fd, unsigned interest) {
  const int slot = slotOf(fd);
  if (slot < 0) {
    errno = EBADF;
    return false;
  }
  table.slots[slot].events = eventsFor(interest);
  return true;
}

// The slot is free again; the highest slot does not change.
void unwatch(int fd) {
  int& slot = slotOf(fd);
  if (slot > 0) table.slots[slot] = {-1, 0, 0};
  slot = -1;
}

// The scan stops once it has found as many ready slots as poll counted.
int wait(ReadyDescriptor* ready, int capacity) {
  const int count = poll(table.slots, static_cast<nfds_t>(table.highest + 1), -1);
  if (count < 0) return -1;
  int found = 0;
  for (int slot = 0; slot <= table.highest && found < count && found < capacity; ++slot) {
    const pollfd& entry = table.slots[slot];
    if (entry.fd < 0 || entry.revents == 0) continue;
    ready[found++] = {entry.fd, readinessOf(static_cast<unsigned short>(entry.revents), kPollReadiness)};
  }
  return found;
}

}  // namespace

const ReadinessWait kPollWait = {setUp, watch, changeInterest, unwatch, wait};

}  // namespace upecho
