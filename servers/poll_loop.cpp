// echo_poll: waits on a fixed table of poll slots.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "connection.h"
#include "server_output.h"
#include "server_start.h"
#include "standard_streams.h"

namespace {

using upecho::Accepted;
using upecho::EchoContext;
using upecho::Interest;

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

short pollEventsFor(Interest interest) { return interest == Interest::kOutput ? POLLOUT : POLLIN; }

unsigned readinessOf(short returned) {
  unsigned readiness = 0;
  if (returned & POLLIN) readiness |= upecho::kReadable;
  if (returned & POLLOUT) readiness |= upecho::kWritable;
  if (returned & (POLLERR | POLLHUP)) readiness |= upecho::kErrorOrHangUp;
  return readiness;
}

// Lowest free slot first, so freed slots are reused before the table grows.
void admitClient(EchoContext& context, PollTable& table, int connectionFd) {
  int slot = 1;
  while (table.slots[slot].fd != -1) ++slot;
  if (slot == kClientLimit) {
    upecho::reportComplaint("too many clients\n");
    close(connectionFd);
    upecho::regainListener(context.listener);
    return;
  }
  table.slots[slot] = {connectionFd, POLLIN, 0};
  if (slot > table.highest) table.highest = slot;
}

void serveSlot(EchoContext& context, pollfd& entry) {
  Interest next = upecho::serveConnection(context, entry.fd, readinessOf(entry.revents)).interest;
  if (next == Interest::kClosed) {
    entry = {-1, 0, 0};
  } else {
    entry.events = pollEventsFor(next);
  }
}

int runPollLoop(EchoContext& context) {
  // Static: 2048 slots would crowd the stack, and the table lives as long as
  // the process anyway.
  static PollTable table;
  const int listenFd = context.listener.fd;
  initTable(table, listenFd);

  for (;;) {
    upecho::flushCopies();
    table.slots[0].events = context.listener.watched ? POLLIN : 0;
    int ready = poll(table.slots, static_cast<nfds_t>(table.highest + 1), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      upecho::reportFailure("poll error.");
      close(listenFd);
      return -1;
    }
    // One connection per wake-up; the listening slot stays readable while more wait.
    if (table.slots[0].revents & POLLIN) {
      int connectionFd = -1;
      Accepted accepted = upecho::acceptConnection(context.listener, connectionFd, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (accepted == Accepted::kFatal) return -1;
      if (accepted == Accepted::kConnection) admitClient(context, table, connectionFd);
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

int main(int argc, char* argv[]) {
  upecho::reopenClosedStandardStreams();
  // Static: its buffers would crowd the stack.
  static EchoContext context;
  if (!upecho::startListening(argc, argv, context.listener)) return 1;
  upecho::printBanner();
  return runPollLoop(context);
}
