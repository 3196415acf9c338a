// echo_uring: asks io_uring to accept, receive and send, and waits for the
// completions, so that one system call serves a whole turn of connections.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffer_loans.h"
#include "connection.h"
#include "echo_step.h"
#include "server_output.h"
#include "server_start.h"
#include "uring_ring.h"

namespace {

using upecho::Accepted;
using upecho::kReadSize;

// What a completion is for; it travels in user_data beside the descriptor.
enum Request : std::uint64_t { kAccept = 1, kListenerReady, kReceive, kSendReply, kSendRest };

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

struct RingConnection {
  int inFlight = 0;     // requests for it whose completion is still due
  bool ending = false;  // to be closed once nothing is in flight
};

// Made before the banner; it lives as long as the process.
upecho::Ring theRing;

struct UringServer {
  UringServer(upecho::EchoContext& echoContext, upecho::Ring& readyRing) : context(echoContext), ring(readyRing) {}
  upecho::EchoContext& context;  // the listener, and the rests of replies
  upecho::Ring& ring;
  upecho::BufferLoans loans;
  std::vector<RingConnection> connections;  // by descriptor
  // Connections whose receive found every buffer in use. Each has nothing in
  // flight and has not ended, so it stays open and listed once until armed.
  std::vector<int> starved;
  bool accepting = false;
  bool waitingForConnection = false;
};

void armAccept(UringServer& server) {
  io_uring_sqe* entry = upecho::nextEntry(server.ring);
  if (entry == nullptr) return;
  io_uring_prep_multishot_accept(entry, server.context.listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  io_uring_sqe_set_data64(entry, tagged(server.context.listener.fd, kAccept));
  server.accepting = true;
}

// Waits for a pending connection without asking for a descriptor.
void armListenerPoll(UringServer& server) {
  io_uring_sqe* entry = upecho::nextEntry(server.ring);
  if (entry == nullptr) return;
  io_uring_prep_poll_add(entry, server.context.listener.fd, POLLIN);
  io_uring_sqe_set_data64(entry, tagged(server.context.listener.fd, kListenerReady));
  server.waitingForConnection = true;
}

void armReceive(UringServer& server, int fd, io_uring_sqe* entry) {
  if (entry == nullptr) return;
  io_uring_prep_recv(entry, fd, nullptr, kReadSize, 0);
  entry->flags |= IOSQE_BUFFER_SELECT;
  entry->buf_group = upecho::kReceiveBufferGroup;
  io_uring_sqe_set_data64(entry, tagged(fd, kReceive));
  ++server.connections[fd].inFlight;
}

void armReceive(UringServer& server, int fd) { armReceive(server, fd, upecho::nextEntry(server.ring)); }

// The reply and the next receive go in together, linked, so a connection
// costs no extra wait per message. A reply that goes out whole posts no
// completion: waiting for it would cost a second call per turn. One that
// fails posts its completion, and the receive linked behind it is dropped
// without one.
void sendReply(UringServer& server, int fd, unsigned bufferId, unsigned length) {
  upecho::lendForReply(server.loans, fd, bufferId, length);
  io_uring_sqe* reply = upecho::nextEntries(server.ring, 2);
  if (reply == nullptr) return;
  io_uring_prep_send(reply, fd, upecho::receiveBuffer(server.ring, bufferId), length, kReplyFlags);
  io_uring_sqe_set_data64(reply, tagged(fd, kSendReply));
  reply->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
  armReceive(server, fd, io_uring_get_sqe(&server.ring.ring));
}

void sendRest(UringServer& server, int fd) {
  const upecho::UnsentReply& rest = server.context.unsentReplies[fd];
  io_uring_sqe* entry = upecho::nextEntry(server.ring);
  if (entry == nullptr) return;
  io_uring_prep_send(entry, fd, rest.bytes + rest.offset, rest.length, kRestFlags);
  io_uring_sqe_set_data64(entry, tagged(fd, kSendRest));
  ++server.connections[fd].inFlight;
}

void closeIfDone(UringServer& server, int fd) {
  RingConnection& connection = server.connections[fd];
  if (!connection.ending || connection.inFlight > 0) return;
  connection = RingConnection{};
  upecho::closeConnection(server.context, fd);
}

void admit(UringServer& server, int fd) {
  if (server.connections.size() <= static_cast<std::size_t>(fd)) server.connections.resize(fd + 1);
  server.connections[fd] = RingConnection{};
  armReceive(server, fd);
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
  if (result < 0) return upecho::settleAcceptFailure(server.context.listener, -result) != Accepted::kFatal;
  upecho::welcomeConnection(result, peerOf(result));
  admit(server, result);
  return true;
}

// Returns false if the server must end.
bool onListenerReady(UringServer& server) {
  server.waitingForConnection = false;
  int fd = -1;
  // Blocking, as the multishot accept makes them: io_uring waits for the socket itself.
  Accepted accepted = upecho::acceptConnection(server.context.listener, fd, SOCK_CLOEXEC);
  if (accepted == Accepted::kConnection) admit(server, fd);
  return accepted != Accepted::kFatal;
}

void onReceive(UringServer& server, int fd, const io_uring_cqe& completion) {
  RingConnection& connection = server.connections[fd];
  --connection.inFlight;
  const int result = completion.res;
  if (result > 0) {
    const unsigned bufferId = completion.flags >> IORING_CQE_BUFFER_SHIFT;
    upecho::echoReceived(fd, upecho::receiveBuffer(server.ring, bufferId), static_cast<std::size_t>(result));
    sendReply(server, fd, bufferId, static_cast<unsigned>(result));
  } else if (result == 0) {
    connection.ending = true;
  } else if (result == -ENOBUFS) {
    server.starved.push_back(fd);
  } else if (result != -ECANCELED) {
    // As in the other servers, a failed read leaves the connection as it
    // is: if it has ended, the next receive sees the end of stream.
    armReceive(server, fd);
  }
  closeIfDone(server, fd);
}

// Only a reply that did not go out whole completes. What is left of it is
// kept as the readiness servers keep theirs, and the connection is not read
// again until it has gone.
void onSendReply(UringServer& server, int fd, const io_uring_cqe& completion) {
  RingConnection& connection = server.connections[fd];
  const upecho::Loan& reply = upecho::loanOf(server.loans, fd);
  const int result = completion.res;
  if (result == static_cast<int>(reply.length)) return;
  --connection.inFlight;  // the linked receive, dropped
  if (result >= 0 || result == -EAGAIN) {
    const std::size_t sent = result > 0 ? static_cast<std::size_t>(result) : 0;
    upecho::keepUnsent(server.context.unsentReplies[fd], upecho::receiveBuffer(server.ring, reply.bufferId),
                       reply.length, sent);
    sendRest(server, fd);
  } else {
    connection.ending = true;  // the peer has gone: closed like at end of stream
  }
  closeIfDone(server, fd);
}

void onSendRest(UringServer& server, int fd, const io_uring_cqe& completion) {
  RingConnection& connection = server.connections[fd];
  --connection.inFlight;
  upecho::UnsentReply& rest = server.context.unsentReplies[fd];
  if (completion.res < 0) {
    connection.ending = true;
  } else if (!upecho::accountSent(rest, static_cast<std::size_t>(completion.res))) {
    sendRest(server, fd);
  } else {
    server.context.unsentReplies.erase(fd);
    armReceive(server, fd);
  }
  closeIfDone(server, fd);
}

// Returns false if the server must end.
bool dispatch(UringServer& server, const io_uring_cqe& completion) {
  const int fd = descriptorOf(completion.user_data);
  switch (requestOf(completion.user_data)) {
    case kAccept: return onAccept(server, completion);
    case kListenerReady: return onListenerReady(server);
    case kReceive: onReceive(server, fd, completion); break;
    case kSendReply: onSendReply(server, fd, completion); break;
    case kSendRest: onSendRest(server, fd, completion); break;
  }
  return true;
}

// Connections whose receive found no buffer try again once some have come
// back; until then they wait without costing a turn.
void rearmStarved(UringServer& server) {
  for (int fd : server.starved) armReceive(server, fd);
  server.starved.clear();
}

// A submission made for want of free entries failed: the server ends as
// when its wait fails.
int endAfterFailedSubmission(UringServer& server) {
  errno = server.ring.submissionError;
  return upecho::endAfterFailedWait(server.context.listener);
}

bool setUpUring(upecho::EchoContext&) { return upecho::setUpRing(theRing, kReadSize); }

int runUringLoop(upecho::EchoContext& context) {
  // Static: it lives as long as the process.
  static UringServer server(context, theRing);
  for (;;) {
    const bool listenerIdle = !server.accepting && !server.waitingForConnection;
    if (listenerIdle && server.context.listener.watched) armAccept(server);
    if (server.ring.submissionError != 0) return endAfterFailedSubmission(server);
    upecho::flushCopies();
    upecho::beforeWait(server.loans);
    int result = io_uring_submit_and_wait(&server.ring.ring, 1);
    if (result < 0) {
      if (result == -EINTR) continue;
      errno = -result;
      return upecho::endAfterFailedWait(server.context.listener);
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
    if (upecho::returnCarried(server.loans, server.ring) > 0) rearmStarved(server);
  }
}

}  // namespace

int main(int argc, char* argv[]) { return upecho::runServer(argc, argv, {setUpUring, runUringLoop}); }
