#include "exchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "output.h"

namespace client {
namespace {

constexpr std::size_t kReplyBufferSize = 64 * 1024;

const char kReplyHeader[] = "received a message from server.--->:";

// Why the reply stopped coming before it was whole.
enum class ReplyEnd { kNotYet, kClosed, kFailed };

struct Progress {
  char* line;
  std::size_t length;
  std::size_t sent;
  std::size_t received;
  ReplyEnd end;
  bool sendFailed;
};

// A reply cut short stands on a line of its own, so that the error (and the
// shell prompt after it) does not run on after the server's bytes.
[[noreturn]] void failAfterReply(bool replyLineOpen, const char* message) {
  if (replyLineOpen) endReplyLine();
  failWith(message);
}

[[noreturn]] void failInReply(bool replyLineOpen, ReplyEnd end) {
  failAfterReply(replyLineOpen, end == ReplyEnd::kClosed ? "[error] server closed the connection"
                                                         : "[error] erro in recv()");
}

// Returns the socket's readiness, or 0 if we cannot wait for it. Not being
// able to wait for room to send is not being able to send.
short waitForSocket(int connection, bool wantReply, Progress& progress) {
  pollfd ready{connection, POLLOUT, 0};
  if (wantReply) ready.events |= POLLIN;
  while (poll(&ready, 1, -1) < 0) {
    if (errno == EINTR) continue;
    progress.sendFailed = true;
    return 0;
  }
  return ready.revents;
}

bool wouldWaitOrWasInterrupted() {
  return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
}

void sendSome(int connection, Progress& progress) {
  // MSG_NOSIGNAL: a server that has gone away must give us an error to
  // report, not a SIGPIPE that kills us silently.
  const ssize_t result = send(connection, progress.line + progress.sent,
                              progress.length - progress.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (result < 0 && wouldWaitOrWasInterrupted()) return;
  if (result < 0) {
    progress.sendFailed = true;
    return;
  }
  progress.sent += static_cast<std::size_t>(result);
}

// Into the part of the line already sent, which is needed no more: the
// reply is as long as the line, so it always has room, and no second buffer
// of the line's size is needed. How receiving ended is only reported once
// the line is out, where the error would have come before.
void receiveIntoSentPart(int connection, Progress& progress) {
  const ssize_t result = recv(connection, progress.line + progress.received,
                              progress.sent - progress.received, MSG_DONTWAIT);
  if (result < 0 && wouldWaitOrWasInterrupted()) return;
  if (result < 0) progress.end = ReplyEnd::kFailed;
  if (result == 0) progress.end = ReplyEnd::kClosed;
  if (result > 0) progress.received += static_cast<std::size_t>(result);
}

// The server stops reading a client that does not take its replies, so a
// line longer than the socket buffers on the way can only get out while its
// reply is being taken. Stops early if sending fails.
void sendTakingReply(int connection, Progress& progress) {
  while (progress.sent < progress.length && !progress.sendFailed) {
    const bool wantReply = progress.end == ReplyEnd::kNotYet && progress.received < progress.sent;
    const short ready = waitForSocket(connection, wantReply, progress);
    if (wantReply && (ready & (POLLIN | POLLERR | POLLHUP))) receiveIntoSentPart(connection, progress);
    if (ready & (POLLOUT | POLLERR | POLLHUP)) sendSome(connection, progress);
  }
}

// After a failed send: the reply bytes that had already arrived, which a
// reset does not take back. Nothing more is sent, so all of the line is room.
void takeWhatHasArrived(int connection, Progress& progress) {
  if (progress.end != ReplyEnd::kNotYet) return;  // all taken before the end was seen
  while (progress.received < progress.length) {
    const ssize_t result = recv(connection, progress.line + progress.received,
                                progress.length - progress.received, MSG_DONTWAIT);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return;
    progress.received += static_cast<std::size_t>(result);
  }
}

void showReceivedPart(const Progress& progress) {
  if (progress.received == 0) return;
  writeOut(kReplyHeader);
  writeReplyPiece(progress.line, progress.received);
}

// The reply comes in as many pieces as the server's reads made of it, and is
// written out as it comes. Never asking for more than is still due keeps
// each reply with its line.
void receiveRestOfReply(int connection, Progress& progress) {
  char buffer[kReplyBufferSize];
  while (progress.received < progress.length) {
    const std::size_t wanted = std::min(sizeof buffer, progress.length - progress.received);
    const ssize_t result = recv(connection, buffer, wanted, 0);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) failInReply(progress.received > 0, ReplyEnd::kFailed);
    if (result == 0) failInReply(progress.received > 0, ReplyEnd::kClosed);
    if (progress.received == 0) writeOut(kReplyHeader);
    // By length: zero bytes are part of the reply, and a full buffer has no end mark.
    writeReplyPiece(buffer, static_cast<std::size_t>(result));
    progress.received += static_cast<std::size_t>(result);
  }
}

}  // namespace

void exchangeLine(int connection, char* line, std::size_t length) {
  Progress progress{line, length, 0, 0, ReplyEnd::kNotYet, false};
  sendTakingReply(connection, progress);
  // The line did not get out, whatever else happened to the connection:
  // what came back of it is shown, then the failure.
  if (progress.sendFailed) {
    takeWhatHasArrived(connection, progress);
    showReceivedPart(progress);
    failAfterReply(progress.received > 0, "[error] error in send()");
  }
  // The dialogue keeps its order: what came back during sending is shown
  // only now, after this line.
  writeOut("sended the message.\n");
  showReceivedPart(progress);
  if (progress.end != ReplyEnd::kNotYet) failInReply(progress.received > 0, progress.end);
  receiveRestOfReply(connection, progress);
  endReplyLine();
}

}  // namespace client
