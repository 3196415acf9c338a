// Benchmark floor: the upper-case echo with no event loop at all. One
// connection at a time on blocking sockets: read, upper-case, send the reply,
// copy it with its newline in one writev. When the client leaves, the next
// connection is taken.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "peer_common.h"

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
char buffer[kBufferSize];

bool sendAll(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

void copyChunk(const char* bytes, std::size_t length) {
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(bytes), length}, {&newline, 1}};
  // Standard output is /dev/null or a file in the benchmark: one call takes it all.
  while (writev(STDOUT_FILENO, parts, 2) < 0 && errno == EINTR) {
  }
}

void serve(int connectionFd) {
  for (;;) {
    ssize_t length = read(connectionFd, buffer, kBufferSize);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;
    std::size_t chunkLength = static_cast<std::size_t>(length);
    peer::upperCase(buffer, chunkLength);
    bool sent = sendAll(connectionFd, buffer, chunkLength);
    copyChunk(buffer, chunkLength);
    if (!sent) break;
  }
  close(connectionFd);
  std::printf("client[sockfd:%d] closed connected\n", connectionFd);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
  sockaddr_in address{};
  if (!peer::parseArguments(argc, argv, address)) return 1;
  int listenFd = socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      listen(listenFd, SOMAXCONN) < 0) {
    std::perror("listen error");
    return 1;
  }
  std::printf("waiting for client...\n");
  std::fflush(stdout);
  for (;;) {
    sockaddr_in peerAddress{};
    socklen_t peerLength = sizeof peerAddress;
    int connectionFd = accept(listenFd, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength);
    if (connectionFd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept error");
      return 255;
    }
    char peerText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peerAddress.sin_addr, peerText, sizeof peerText);
    std::printf("received from %s:%d\n", peerText, ntohs(peerAddress.sin_port));
    std::fflush(stdout);
    serve(connectionFd);
  }
}
