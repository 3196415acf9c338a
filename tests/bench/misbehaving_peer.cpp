/*
 * An upper-casing echo server on a loopback port that gets one chosen thing wrong. The constructor
 * listens and starts a thread, which runs a single poll loop over a stop pipe, the listener and
 * the connections. A connection alternates between reading a chunk and sending its reply, and the
 * fault is put in at one of those steps: in the reply's bytes, in a reply held back by a full
 * socket, or in when the connection is closed. The destructor stops the loop through the pipe.
 */
#include "misbehaving_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace upecho::test {
namespace {

struct PeerConnection {
  int fd = -1;
  // Counts reads that were answered, not messages: a message that arrives in two reads counts
  // twice.
  int chunks = 0;
  std::string unsent;  // while there is some, nothing more is read
  bool ended = false;  // end of stream seen (kKeepsConnections keeps it open anyway)
  bool spoiled = false;  // a parked reply has been spoiled (kLosesParkedByte, kCorruptsParkedByte)
};

std::string reply(Fault fault, PeerConnection& connection, std::string chunk) {
  ++connection.chunks;
  if (fault != Fault::kNoUpperCase) {
    for (char& byte : chunk) {
      if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
    }
  }
  if (fault == Fault::kExtraByte && connection.chunks == 3) chunk += 'X';
  // There is a byte to take off, as serveConnection calls this only after reading at least one.
  if (fault == Fault::kDropsLastByte && connection.chunks == 1) chunk.pop_back();
  return chunk;
}

// The fault of a server that mishandles a reply it has to hold back.
void spoilParkedReply(Fault fault, PeerConnection& connection) {
  // Once per connection, however often its socket fills up again.
  if (connection.spoiled || connection.unsent.empty()) return;
  if (fault == Fault::kLosesParkedByte) connection.unsent.erase(0, 1);
  if (fault == Fault::kCorruptsParkedByte) connection.unsent[0] = static_cast<char>(~connection.unsent[0]);
  connection.spoiled = fault == Fault::kLosesParkedByte || fault == Fault::kCorruptsParkedByte;
}

// False if the connection has failed.
bool flush(Fault fault, PeerConnection& connection) {
  while (!connection.unsent.empty()) {
    // MSG_NOSIGNAL turns a client that has gone into an EPIPE error; a SIGPIPE would end the whole
    // test process.
    ssize_t sent = send(connection.fd, connection.unsent.data(), connection.unsent.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // The next line reads errno again, so spoilParkedReply must not make a call that changes it.
    if (sent < 0 && errno == EAGAIN) spoilParkedReply(fault, connection);
    if (sent < 0) return errno == EAGAIN;
    connection.unsent.erase(0, static_cast<std::size_t>(sent));
  }
  return true;
}

// False when the connection is to be closed.
bool serveConnection(Fault fault, PeerConnection& connection) {
  // A held-back reply goes first and nothing is read meanwhile, so a client that stops reading
  // soon finds its own sends held up too.
  if (!connection.unsent.empty()) return flush(fault, connection);
  char bytes[65536];
  ssize_t count = read(connection.fd, bytes, sizeof bytes);
  if (count < 0) return errno == EAGAIN || errno == EINTR;
  if (count == 0) {
    connection.ended = true;
    if (fault != Fault::kKeepsConnections) return false;
    // The client sees its end of stream; only the descriptor stays behind.
    shutdown(connection.fd, SHUT_WR);
    return true;
  }
  // One chunk has been answered by now; the second is read and dropped.
  if (fault == Fault::kClosesEarly && connection.chunks == 1) return false;
  connection.unsent = reply(fault, connection, std::string(bytes, static_cast<std::size_t>(count)));
  return flush(fault, connection);
}

short interestOf(const PeerConnection& connection) {
  return connection.unsent.empty() ? POLLIN : POLLOUT;
}

}  // namespace

// The port is left at 0, so the kernel picks a free one and getsockname tells which. Listening
// starts before the thread does, so a client may connect as soon as the constructor returns. On
// failure no thread is started, which the destructor allows for.
MisbehavingPeer::MisbehavingPeer(Fault fault) : fault_(fault) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, SOMAXCONN) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(stopPipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "the stand-in server cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

MisbehavingPeer::~MisbehavingPeer() {
  if (thread_.joinable()) {
    char stop = 0;
    // The loop polls without a timeout, so this byte is what wakes it. Joining comes before the
    // closing below, as the thread uses these descriptors until it ends.
    ssize_t ignored = write(stopPipe_[1], &stop, 1);
    (void)ignored;
    thread_.join();
  }
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void MisbehavingPeer::serve() {
  std::vector<PeerConnection> connections;
  std::vector<int> leaked;  // ended, but kept open on purpose
  for (;;) {
    // Built anew each round: the pipe and the listener take the first two places, so connection i
    // is at i + 2.
    std::vector<pollfd> watched{{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const PeerConnection& connection : connections) watched.push_back({connection.fd, interestOf(connection), 0});
    // After EINTR the revents are still zero, and the round passes without doing anything.
    if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
    if (watched[0].revents != 0) break;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (watched[i + 2].revents == 0) continue;
      bool keep = serveConnection(fault_, connections[i]);
      // An ended connection leaves the list even when its descriptor is kept: its end of stream
      // would make every poll return at once.
      if (keep && !connections[i].ended) continue;
      if (keep) {
        leaked.push_back(connections[i].fd);
      } else {
        close(connections[i].fd);
      }
      // Only marked here and removed after the loop, as erasing now would shift the connections
      // against their places in `watched`.
      connections[i].fd = -1;
    }
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](const PeerConnection& connection) { return connection.fd < 0; }),
                      connections.end());
    // Comes after the connections are served, since a new one has no place in this round's
    // `watched`. One is accepted per round; poll reports the listener again while others wait.
    if (watched[1].revents & POLLIN) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) connections.push_back({fd, 0, {}, false, false});
    }
  }
  for (const PeerConnection& connection : connections) close(connection.fd);
  for (int fd : leaked) close(fd);
}

}  // namespace upecho::test
