#include "echo_steps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace upecho {
namespace {

// Errors that concern the one connection being taken, or pass by themselves.
bool isPassingAcceptError(int error) {
  switch (error) {
    case ECONNABORTED: case EINTR: case EAGAIN: case EPROTO: case EPERM:
    case ENOBUFS: case ENOMEM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// With no descriptor left the pending connection cannot be taken, and the
// listening socket stays readable: without this the loop would spin on it.
void turnAwayForWantOfDescriptors(EchoContext& context) {
  if (context.spareFd < 0) return;
  close(context.spareFd);
  int connectionFd = accept(context.listenFd, nullptr, nullptr);
  if (connectionFd >= 0) close(connectionFd);
  openSpareDescriptor(context);
}

// A message longer than one read comes back in several sends; with Nagle's
// algorithm each after the first would wait for the peer's delayed
// acknowledgement, some 40 ms.
// Without the option replies are only slower, so a failure is not reported.
void sendChunksAtOnce(int connectionFd) {
  int on = 1;
  setsockopt(connectionFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void announcePeer(EchoContext& context) {
  flushCopies(context.copies);
  inet_ntop(AF_INET, &context.peer.sin_addr, context.peerText, sizeof context.peerText);
  std::printf("received from %s:%d\n", context.peerText, ntohs(context.peer.sin_port));
  std::fflush(stdout);
}

Connection endConnection(EchoContext& context, int connectionFd) {
  close(connectionFd);
  flushCopies(context.copies);
  std::printf("client[sockfd:%d] closed connected\n", connectionFd);
  std::fflush(stdout);
  return Connection::kEnded;
}

void upperCase(char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] = static_cast<char>(bytes[i] - 'a' + 'A');
  }
}

// Sends as much as the peer takes now; returns the count sent, or -1 if the
// connection has failed.
ssize_t sendSome(int connectionFd, const char* bytes, std::size_t length) {
  std::size_t sent = 0;
  while (sent < length) {
    ssize_t result = send(connectionFd, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (result >= 0) {
      sent += static_cast<std::size_t>(result);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      return -1;
    }
  }
  return static_cast<ssize_t>(sent);
}

// Reads the chunks of one turn, then upper-cases and copies each; returns the
// bytes read, 0 at end of stream, -1 if the read failed.
ssize_t readTurn(EchoContext& context, int connectionFd) {
  iovec chunkBuffers[kChunksPerTurn];
  for (std::size_t i = 0; i < kChunksPerTurn; ++i) {
    chunkBuffers[i] = {context.chunks + i * kChunkSize, kChunkSize};
  }
  ssize_t length = readv(connectionFd, chunkBuffers, kChunksPerTurn);
  if (length <= 0) return length;
  std::size_t total = static_cast<std::size_t>(length);
  for (std::size_t offset = 0; offset < total; offset += kChunkSize) {
    std::size_t chunkLength = std::min(kChunkSize, total - offset);
    upperCase(context.chunks + offset, chunkLength);
    copyChunk(context.copies, context.chunks + offset, chunkLength);
  }
  return length;
}

}  // namespace

void openSpareDescriptor(EchoContext& context) {
  context.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Accepted acceptConnection(EchoContext& context, int& connectionFd) {
  socklen_t peerLength = sizeof context.peer;
  connectionFd = accept4(context.listenFd, reinterpret_cast<sockaddr*>(&context.peer), &peerLength,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (connectionFd >= 0) {
    sendChunksAtOnce(connectionFd);
    announcePeer(context);
    return Accepted::kConnection;
  }
  int error = errno;
  std::perror("accept error");
  if (error == EMFILE || error == ENFILE) {
    turnAwayForWantOfDescriptors(context);
    return Accepted::kNone;
  }
  if (isPassingAcceptError(error)) return Accepted::kNone;
  flushCopies(context.copies);
  return Accepted::kFatal;
}

Connection echoChunks(EchoContext& context, int connectionFd, UnsentReply& unsent) {
  ssize_t length = readTurn(context, connectionFd);
  if (length == 0) return endConnection(context, connectionFd);
  // A failed read leaves the connection as it is: if it has ended, the next
  // wait reports it again and the read then sees the end of stream.
  if (length < 0) return Connection::kReadable;

  std::size_t replyLength = static_cast<std::size_t>(length);
  ssize_t sent = sendSome(connectionFd, context.chunks, replyLength);
  if (sent < 0) return endConnection(context, connectionFd);
  if (static_cast<std::size_t>(sent) == replyLength) return Connection::kReadable;

  unsent.offset = 0;
  unsent.length = replyLength - static_cast<std::size_t>(sent);
  std::memcpy(unsent.bytes, context.chunks + sent, unsent.length);
  return Connection::kWritable;
}

Connection sendUnsent(EchoContext& context, int connectionFd, UnsentReply& unsent) {
  ssize_t sent = sendSome(connectionFd, unsent.bytes + unsent.offset, unsent.length);
  if (sent < 0) return endConnection(context, connectionFd);
  unsent.offset += static_cast<std::size_t>(sent);
  unsent.length -= static_cast<std::size_t>(sent);
  return unsent.length == 0 ? Connection::kReadable : Connection::kWritable;
}

void reportWaitFailure(EchoContext& context) {
  std::perror("poll error.");
  flushCopies(context.copies);
  close(context.listenFd);
}

}  // namespace upecho
