#include "uring_loop.h"

#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "echo_step.h"
#include "server_output.h"
#include "server_start.h"

namespace upecho {
namespace {

// What a completion is for; it travels in user_data beside the descriptor.
enum Request : std::uint64_t { kAccept = 1, kListenerReady, kSpareRetry, kReceive, kSendReply, kSendRest };

std::uint64_t tagged(int fd, Request request) { return (static_cast<std::uint64_t>(fd) << 8) | request; }
int descriptorOf(std::uint64_t userData) { return static_cast<int>(userData >> 8); }
Request requestOf(std::uint64_t userData) { return static_cast<Request>(userData & 0xff); }

// A reply goes out with MSG_DONTWAIT, so the kernel tries it at once, while
// the loop submits, and never parks it holding a shared receive buffer. With
// MSG_WAITALL a reply the peer takes only in part counts as failed, which
// breaks the link to the next receive: the connection is not read again
// until the rest has gone.
constexpr int kReplyFlags = MSG_WAITALL | MSG_DONTWAIT | MSG_NOSIGNAL;
// The rest waits in the kernel, from the connection's own copy, as long as
// the peer takes to read it.
constexpr int kRestFlags = MSG_WAITALL | MSG_NOSIGNAL;

void armAccept(UringServer& server) {
  io_uring_sqe* entry = nextEntry(server.ring);
  if (entry == nullptr) return;
  io_uring_prep_multishot_accept(entry, server.context.listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  io_uring_sqe_set_data64(entry, tagged(server.context.listener.fd, kAccept));
  server.accepting = true;
}

// Waits for a pending connection without asking for a descriptor.
void armListenerPoll(UringServer& server) {
  io_uring_sqe* entry = nextEntry(server.ring);
  if (entry == nullptr) return;
  io_uring_prep_poll_add(entry, server.context.listener.fd, POLLIN);
  io_uring_sqe_set_data64(entry, tagged(server.context.listener.fd, kListenerReady));
  server.waitingForConnection = true;
}

void armSpareRetry(UringServer& server) {
  // Often enough that a worker takes connections again soon after a
  // descriptor is free, seldom enough to cost nothing while none is. The
  // kernel reads it when the entry is submitted.
  static __kernel_timespec interval{0, 100 * 1000 * 1000};
  io_uring_sqe* entry = nextEntry(server.ring);
  if (entry == nullptr) return;
  io_uring_prep_timeout(entry, &interval, 0, 0);
  io_uring_sqe_set_data64(entry, tagged(server.context.listener.fd, kSpareRetry));
  server.retryingSpare = true;
}

// Quietly: the listener is watched again only once the spare is back, so
// that a connection that cannot be taken can be turned away.
void onSpareRetry(UringServer& server) {
  server.retryingSpare = false;
  Listener& listener = server.context.listener;
  if (listener.spareFd < 0 && !openSpareDescriptor(listener)) return;
  listener.watched = true;
}

void prepareReceive(io_uring_sqe* entry, int fd) {
  io_uring_prep_recv(entry, fd, nullptr, kReadSize, 0);
  entry->flags |= IOSQE_BUFFER_SELECT;
  entry->buf_group = kReceiveBufferGroup;
  io_uring_sqe_set_data64(entry, tagged(fd, kReceive));
}

void armReceive(UringServer& server, int fd) {
  io_uring_sqe* entry = nextEntry(server.ring);
  if (entry == nullptr) return;
  prepareReceive(entry, fd);
  server.connections[fd].awaiting = Awaiting::kData;
}

// The reply and the next receive go in together, linked, so a connection
// costs no extra wait per message. A reply that goes out whole posts no
// completion: waiting for it would cost a second call per turn. One that
// fails posts its completion, and the receive linked behind it is dropped
// without one.
void sendReply(UringServer& server, int fd, unsigned bufferId, unsigned length) {
  lendForReply(server.loans, bufferId);
  RingConnection& connection = server.connections[fd];
  connection = {Awaiting::kReplyThenData, bufferId, length};
  io_uring_sqe* reply = nextEntries(server.ring, 2);
  if (reply == nullptr) return;
  io_uring_prep_send(reply, fd, receiveBuffer(server.ring, bufferId), length, kReplyFlags);
  io_uring_sqe_set_data64(reply, tagged(fd, kSendReply));
  reply->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
  prepareReceive(io_uring_get_sqe(&server.ring.ring), fd);
}

void sendRest(UringServer& server, int fd) {
  const UnsentReply& rest = server.context.unsentReplies[fd];
  io_uring_sqe* entry = nextEntry(server.ring);
  if (entry == nullptr) return;
  io_uring_prep_send(entry, fd, rest.bytes + rest.offset, rest.length, kRestFlags);
  io_uring_sqe_set_data64(entry, tagged(fd, kSendRest));
  server.connections[fd].awaiting = Awaiting::kRestTaken;
}

void admit(UringServer& server, int fd) {
  if (server.connections.size() <= static_cast<std::size_t>(fd)) server.connections.resize(fd + 1);
  armReceive(server, fd);
}

void end(UringServer& server, int fd) {
  server.connections[fd] = RingConnection{};
  closeConnection(server.context, fd);
}

// Every accept of a multishot one writes the same address buffer, so the
// peer's address is asked for on its own. getpeername cannot tell it once the
// peer has reset; SO_PEERNAME asks as accept does, whatever the state.
sockaddr_in peerOf(int connectionFd) {
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  getsockopt(connectionFd, SOL_SOCKET, SO_PEERNAME, &peer, &peerLength);
  return peer;
}

// Returns false if the server must end.
bool onAccept(UringServer& server, const io_uring_cqe& completion) {
  if (!(completion.flags & IORING_CQE_F_MORE)) server.accepting = false;
  const int result = completion.res;
  if (result == -EMFILE || result == -ENFILE) {
    // io_uring asks for a descriptor before it looks for a connection, so
    // this may come with none pending: wait for one, then take it or turn it
    // away as the other servers do.
    armListenerPoll(server);
    return true;
  }
  if (result < 0) return settleAcceptFailure(server.context.listener, -result) != Accepted::kFatal;
  welcomeConnection(result, peerOf(result));
  admit(server, result);
  return true;
}

// Returns false if the server must end.
bool onListenerReady(UringServer& server) {
  server.waitingForConnection = false;
  int fd = -1;
  // Blocking, as the multishot accept makes them: io_uring waits for the socket itself.
  Accepted accepted = acceptConnection(server.context.listener, fd, SOCK_CLOEXEC);
  if (accepted == Accepted::kConnection) admit(server, fd);
  return accepted != Accepted::kFatal;
}

void onReceive(UringServer& server, int fd, const io_uring_cqe& completion) {
  const int result = completion.res;
  if (result > 0) {
    const unsigned bufferId = completion.flags >> IORING_CQE_BUFFER_SHIFT;
    echoReceived(fd, receiveBuffer(server.ring, bufferId), static_cast<std::size_t>(result));
    sendReply(server, fd, bufferId, static_cast<unsigned>(result));
  } else if (result == 0) {
    end(server, fd);
  } else if (result == -ENOBUFS) {
    server.connections[fd].awaiting = Awaiting::kFreeBuffer;
    server.starved.push_back(fd);
  } else {
    // As in the other servers, a failed read leaves the connection as it
    // is: if it has ended, the next receive sees the end of stream.
    armReceive(server, fd);
  }
}

// Only a reply that did not go out whole completes. What is left of it is
// kept as the readiness servers keep theirs, and the connection is not read
// again until it has gone.
void onSendReply(UringServer& server, int fd, const io_uring_cqe& completion) {
  const RingConnection& connection = server.connections[fd];
  const int result = completion.res;
  if (result == static_cast<int>(connection.replyLength)) return;
  if (result >= 0 || result == -EAGAIN) {
    const std::size_t sent = result > 0 ? static_cast<std::size_t>(result) : 0;
    keepUnsent(server.context.unsentReplies[fd], receiveBuffer(server.ring, connection.replyBuffer),
               connection.replyLength, sent);
    sendRest(server, fd);
  } else {
    end(server, fd);  // the peer has gone: closed like at end of stream
  }
}

void onSendRest(UringServer& server, int fd, const io_uring_cqe& completion) {
  UnsentReply& rest = server.context.unsentReplies[fd];
  if (completion.res < 0) {
    end(server, fd);
  } else if (!accountSent(rest, static_cast<std::size_t>(completion.res))) {
    sendRest(server, fd);
  } else {
    server.context.unsentReplies.erase(fd);
    armReceive(server, fd);
  }
}

// Whether a connection in `awaiting` has a request of this kind in the
// kernel. A receive cancelled behind a failed reply posts nothing (the reply
// skipped its link's completions); one that came all the same would be for
// a connection closed with the reply, and is passed over.
bool isAwaited(Awaiting awaiting, Request request) {
  switch (request) {
    case kReceive: return awaiting == Awaiting::kData || awaiting == Awaiting::kReplyThenData;
    case kSendReply: return awaiting == Awaiting::kReplyThenData;
    case kSendRest: return awaiting == Awaiting::kRestTaken;
    default: return false;
  }
}

// Returns false if the server must end.
bool dispatch(UringServer& server, const io_uring_cqe& completion) {
  const Request request = requestOf(completion.user_data);
  if (request == kAccept) return onAccept(server, completion);
  if (request == kListenerReady) return onListenerReady(server);
  if (request == kSpareRetry) {
    onSpareRetry(server);
    return true;
  }
  const int fd = descriptorOf(completion.user_data);
  if (!isAwaited(server.connections[fd].awaiting, request)) return true;
  switch (request) {
    case kReceive: onReceive(server, fd, completion); break;
    case kSendReply: onSendReply(server, fd, completion); break;
    case kSendRest: onSendRest(server, fd, completion); break;
    default: break;
  }
  return true;
}

// Connections whose receive found no buffer try again once some have come
// back, or at once when none is lent: a completion that overflowed the
// completion queue can tell of a want of buffers long after they all came
// back, and no reply would bring one back again.
void rearmStarved(UringServer& server, std::size_t returned) {
  if (server.starved.empty() || (returned == 0 && !server.loans.queued.empty())) return;
  for (int fd : server.starved) armReceive(server, fd);
  server.starved.clear();
}

// The buffers lent to this turn's replies come back after the next wait; a
// connection starved of them must not wait for a completion that no reply
// posts (those that go out whole post none).
int submitAndWait(UringServer& server) {
  if (!server.starved.empty()) return io_uring_submit_and_get_events(&server.ring.ring);
  return io_uring_submit_and_wait(&server.ring.ring, 1);
}

// Workers may fail at the same moment: the first to get here reports and
// ends the server; any other waits here for that end, so that the failure
// is told once.
void claimTheEnd() {
  static std::atomic_flag claimed = ATOMIC_FLAG_INIT;
  while (claimed.test_and_set()) pause();
}

// The wait failed (errno says why): the server ends.
int endAfterFailedTurn(UringServer& server) {
  const int error = errno;
  claimTheEnd();
  errno = error;
  return endAfterFailedWait(server.context.listener);
}

// A submission made for want of free entries failed: the server ends as
// when its wait fails.
int endAfterFailedSubmission(UringServer& server) {
  errno = server.ring.submissionError;
  return endAfterFailedTurn(server);
}

}  // namespace

int runUringLoop(UringServer& server) {
  for (;;) {
    const bool listenerIdle = !server.accepting && !server.waitingForConnection;
    if (listenerIdle && server.context.listener.watched) armAccept(server);
    if (server.sharesDescriptors && !server.context.listener.watched && !server.retryingSpare) armSpareRetry(server);
    if (server.ring.submissionError != 0) return endAfterFailedSubmission(server);
    flushOutput();
    beforeWait(server.loans);
    int result = submitAndWait(server);
    if (result < 0) {
      if (result == -EINTR) continue;
      errno = -result;
      return endAfterFailedTurn(server);
    }
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* completion = nullptr;
    io_uring_for_each_cqe(&server.ring.ring, head, completion) {
      ++seen;
      if (!dispatch(server, *completion)) return -1;
      if (server.ring.submissionError != 0) return endAfterFailedSubmission(server);
    }
    io_uring_cq_advance(&server.ring.ring, seen);
    rearmStarved(server, returnCarried(server.loans, server.ring));
  }
}

}  // namespace upecho
