// echo_poll: waits on a fixed table of poll slots.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "readiness_machine.h"
#include "server_output.h"
#include "server_start.h"

namespace {

constexpr int kSlots = 2048;
// The first slot that is never filled: at most 1023 connections at once.
constexpr int kClientLimit = 1024;

struct PollTable {
  pollfd slots[kSlots];
  int highest = 0;  // highest slot ever filled; every wait covers 0 to it
};

void initTable(PollTable& table, int listenFd) {
  table.slots[0] = {listenFd, POLLIN, 0};
  for (int slot = 1; slot < kSlots; ++slot) table.slots[slot] = {-1, 0, 0};
}

short pollEventsFor(upecho::Interest interest) {
  return interest == upecho::Interest::kOutput ? POLLOUT : POLLIN;
}

constexpr upecho::ReadinessFlags kPollReadiness = {POLLIN, POLLOUT, POLLERR | POLLHUP};

// Lowest free slot first, so freed slots are reused before the table grows.
void admitClient(PollTable& table, int connectionFd) {
  int slot = 1;
  while (table.slots[slot].fd != -1) ++slot;
  if (slot == kClientLimit) {
    upecho::reportComplaint("too many clients\n");
    close(connectionFd);
    return;
  }
  table.slots[slot] = {connectionFd, POLLIN, 0};
  if (slot > table.highest) table.highest = slot;
}

void serveSlot(upecho::EchoContext& context, pollfd& entry) {
  const unsigned readiness = upecho::readinessOf(static_cast<unsigned short>(entry.revents), kPollReadiness);
  upecho::Interest next = upecho::serveConnection(context, entry.fd, readiness).interest;
  if (next == upecho::Interest::kClosed) {
    entry = {-1, 0, 0};
  } else {
    entry.events = pollEventsFor(next);
  }
}

int runPollLoop(upecho::EchoContext& context) {
  // Static: 2048 slots would crowd the stack, and the table lives as long as
  // the process anyway.
  static PollTable table;
  initTable(table, context.listener.fd);

  for (;;) {
    upecho::flushCopies();
    table.slots[0].events = context.listener.watched ? POLLIN : 0;
    int ready = poll(table.slots, static_cast<nfds_t>(table.highest + 1), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return upecho::endAfterFailedWait(context.listener);
    }
    // One connection per wake-up; the listening slot stays readable while more wait.
    // An error or hang-up of the listener is served as readable too: the
    // accept then finds out what happened, where passing it over would spin.
    if (table.slots[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      int connectionFd = -1;
      upecho::Accepted accepted =
          upecho::acceptConnection(context.listener, connectionFd, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (accepted == upecho::Accepted::kFatal) return -1;
      if (accepted == upecho::Accepted::kConnection) admitClient(table, connectionFd);
      if (--ready <= 0) continue;
    }
    for (int slot = 1; slot <= table.highest && ready > 0; ++slot) {
      pollfd& entry = table.slots[slot];
      if (entry.fd < 0 || entry.revents == 0) continue;
      --ready;
      serveSlot(context, entry);
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) { return upecho::runServer(argc, argv, {nullptr, runPollLoop}); }
