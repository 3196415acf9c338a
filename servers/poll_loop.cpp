// echo_poll: waits on a fixed table of poll slots.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "echo_steps.h"
#include "server_start.h"
#include "standard_streams.h"

namespace {

using upecho::Accepted;
using upecho::Connection;
using upecho::EchoContext;
using upecho::UnsentReply;

constexpr int kSlots = 2048;
// The first slot that is never filled: at most 1023 connections at once.
constexpr int kClientLimit = 1024;

struct PollTable {
  pollfd slots[kSlots];
  UnsentReply unsent[kClientLimit];  // by slot, beside the table: nothing allocated per connection
  int highest = 0;                   // highest slot ever filled; every wait covers 0 to it
};

void initTable(PollTable& table, int listenFd) {
  table.slots[0] = {listenFd, POLLIN, 0};
  for (int slot = 1; slot < kSlots; ++slot) table.slots[slot] = {-1, 0, 0};
}

// Lowest free slot first, so freed slots are reused before the table grows.
void admitClient(PollTable& table, int connectionFd) {
  int slot = 1;
  while (table.slots[slot].fd != -1) ++slot;
  if (slot == kClientLimit) {
    static const char tooMany[] = "too many clients\n";
    std::fwrite(tooMany, 1, sizeof tooMany - 1, stderr);
    close(connectionFd);
    return;
  }
  table.slots[slot] = {connectionFd, POLLIN, 0};
  if (slot > table.highest) table.highest = slot;
}

// Returns false if the slot was not ready for what it waits for.
bool serveSlot(EchoContext& context, PollTable& table, int slot) {
  pollfd& entry = table.slots[slot];
  Connection next;
  if (entry.events & POLLOUT) {
    // Error and hang-up come without being asked for: the send finds out why.
    if (!(entry.revents & (POLLOUT | POLLERR | POLLHUP))) return false;
    next = upecho::sendUnsent(context, entry.fd, table.unsent[slot]);
  } else {
    if (!(entry.revents & POLLIN)) return false;
    next = upecho::echoChunks(context, entry.fd, table.unsent[slot]);
  }
  switch (next) {
    case Connection::kReadable: entry.events = POLLIN; break;
    case Connection::kWritable: entry.events = POLLOUT; break;
    case Connection::kEnded: entry = {-1, 0, 0}; break;
  }
  return true;
}

int runPollLoop(int listenFd) {
  static PollTable table;
  static EchoContext context;
  context.listenFd = listenFd;
  initTable(table, listenFd);
  upecho::openSpareDescriptor(context);

  for (;;) {
    upecho::flushCopies(context.copies);
    int ready = poll(table.slots, static_cast<nfds_t>(table.highest + 1), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      upecho::reportWaitFailure(context);
      return -1;
    }
    // One connection per wake-up; the listening slot stays readable while more wait.
    if (table.slots[0].revents & POLLIN) {
      int connectionFd = -1;
      Accepted accepted = upecho::acceptConnection(context, connectionFd);
      if (accepted == Accepted::kFatal) return -1;
      if (accepted == Accepted::kConnection) admitClient(table, connectionFd);
      if (--ready <= 0) continue;
    }
    for (int slot = 1; slot <= table.highest && ready > 0; ++slot) {
      if (table.slots[slot].fd < 0) continue;
      if (serveSlot(context, table, slot)) --ready;
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  upecho::reopenClosedStandardStreams();
  int listenFd = upecho::startListening(argc, argv);
  if (listenFd < 0) return 1;
  return runPollLoop(listenFd);
}
