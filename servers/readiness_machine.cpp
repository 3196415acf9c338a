#include "readiness_machine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "echo_step.h"

namespace upecho {
namespace {

// Static: one buffer for every read of the process, never on the stack. A
// reply leaves it before the next read: what the peer does not take at once
// is copied out (keepUnsent).
char received[kReadSize];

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

NextInterest closed(EchoContext& context, int connectionFd) {
  closeConnection(context, connectionFd);
  return {Interest::kClosed, true};
}

NextInterest echoWhatArrived(EchoContext& context, int connectionFd) {
  ssize_t length = read(connectionFd, received, kReadSize);
  if (length == 0) return closed(context, connectionFd);
  // A failed read leaves the connection as it is: if it has ended, the next
  // wait reports it again and the read then sees the end of stream.
  if (length < 0) return {Interest::kInput, false};

  const std::size_t replyLength = static_cast<std::size_t>(length);
  echoReceived(connectionFd, received, replyLength);
  ssize_t sent = sendSome(connectionFd, received, replyLength);
  if (sent < 0) return closed(context, connectionFd);
  if (static_cast<std::size_t>(sent) == replyLength) return {Interest::kInput, false};
  keepUnsent(context.unsentReplies[connectionFd], received, replyLength, static_cast<std::size_t>(sent));
  return {Interest::kOutput, true};
}

NextInterest sendTheRest(EchoContext& context, int connectionFd, UnsentReply& unsent) {
  ssize_t sent = sendSome(connectionFd, unsent.bytes + unsent.offset, unsent.length);
  if (sent < 0) return closed(context, connectionFd);
  if (!accountSent(unsent, static_cast<std::size_t>(sent))) return {Interest::kOutput, false};
  context.unsentReplies.erase(connectionFd);
  return {Interest::kInput, true};
}

}  // namespace

NextInterest serveConnection(EchoContext& context, int connectionFd, unsigned readiness) {
  auto unsent = context.unsentReplies.find(connectionFd);
  if (unsent != context.unsentReplies.end()) {
    if (!(readiness & (kWritable | kErrorOrHangUp))) return {Interest::kOutput, false};
    return sendTheRest(context, connectionFd, unsent->second);
  }
  if (!(readiness & (kReadable | kErrorOrHangUp))) return {Interest::kInput, false};
  return echoWhatArrived(context, connectionFd);
}

}  // namespace upecho
