// echo_epoll: waits on an epoll instance, with no connection limit of its own.
#include <sys/epoll.h>

#include <cerrno>
#include <unordered_map>

#include "echo_steps.h"
#include "server_start.h"
#include "standard_streams.h"

namespace {

using upecho::Accepted;
using upecho::Connection;
using upecho::EchoContext;
using upecho::UnsentReply;

constexpr int kSizeHint = 2048;
constexpr int kMaxEvents = 2048;

struct EpollState {
  int epollFd = -1;
  epoll_event registration{};
  epoll_event events[kMaxEvents];
  // Only connections whose peer has not taken a whole reply have an entry.
  std::unordered_map<int, UnsentReply> unsentReplies;
  UnsentReply scratchReply;
};

void waitFor(EpollState& state, int operation, int fd, uint32_t events) {
  state.registration.events = events;
  state.registration.data.fd = fd;
  epoll_ctl(state.epollFd, operation, fd, &state.registration);
}

void serveConnection(EchoContext& context, EpollState& state, int connectionFd) {
  auto blocked = state.unsentReplies.find(connectionFd);
  if (blocked == state.unsentReplies.end()) {
    switch (upecho::echoChunks(context, connectionFd, state.scratchReply)) {
      case Connection::kReadable: break;
      case Connection::kWritable:
        state.unsentReplies.emplace(connectionFd, state.scratchReply);
        waitFor(state, EPOLL_CTL_MOD, connectionFd, EPOLLOUT);
        break;
      case Connection::kEnded:
        // Closing has already dropped it from the interest set.
        epoll_ctl(state.epollFd, EPOLL_CTL_DEL, connectionFd, nullptr);
        break;
    }
    return;
  }
  switch (upecho::sendUnsent(context, connectionFd, blocked->second)) {
    case Connection::kWritable: break;
    case Connection::kReadable:
      state.unsentReplies.erase(blocked);
      waitFor(state, EPOLL_CTL_MOD, connectionFd, EPOLLIN);
      break;
    case Connection::kEnded:
      state.unsentReplies.erase(blocked);
      epoll_ctl(state.epollFd, EPOLL_CTL_DEL, connectionFd, nullptr);
      break;
  }
}

int runEpollLoop(int listenFd) {
  static EpollState state;
  static EchoContext context;
  context.listenFd = listenFd;
  // Failures here are found by the first wait, which then fails for want of an instance.
  state.epollFd = epoll_create(kSizeHint);
  waitFor(state, EPOLL_CTL_ADD, listenFd, EPOLLIN);
  upecho::openSpareDescriptor(context);

  for (;;) {
    upecho::flushCopies(context.copies);
    int count = epoll_wait(state.epollFd, state.events, kMaxEvents, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      upecho::reportWaitFailure(context);
      return -1;
    }
    for (int i = 0; i < count; ++i) {
      int fd = state.events[i].data.fd;
      if (fd != listenFd) {
        serveConnection(context, state, fd);
        continue;
      }
      int connectionFd = -1;
      Accepted accepted = upecho::acceptConnection(context, connectionFd);
      if (accepted == Accepted::kFatal) return -1;
      if (accepted == Accepted::kConnection) waitFor(state, EPOLL_CTL_ADD, connectionFd, EPOLLIN);
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  upecho::reopenClosedStandardStreams();
  int listenFd = upecho::startListening(argc, argv);
  if (listenFd < 0) return 1;
  return runEpollLoop(listenFd);
}
