#include "server_start.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "connection.h"
#include "endpoint.h"
#include "server_output.h"
#include "standard_streams.h"

namespace upecho {
namespace {

void reportUsage() {
  static const char complaint[] = "[ARGUMENT ERROR] Incorrect number of arguments provided.\n";
  std::fwrite(complaint, 1, sizeof complaint - 1, stderr);
  std::fprintf(stderr, "Usage: %s\n", "[arguments number error]:expect 3 arguments->./*.exe ip port.");
}

}  // namespace

bool startListening(int argc, char* argv[], Listener& listener, bool sharingThePort) {
  if (argc != 3) {
    reportUsage();
    return false;
  }
  sockaddr_in address{};
  std::string problem;
  if (!parseEndpoint(argv[1], argv[2], address, problem)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return false;
  }
  listener.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (listener.fd < 0) {
    std::perror("error in creating socket");
    return false;
  }
  int on = 1;
  if (sharingThePort && setsockopt(listener.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) {
    std::perror("error in sharing the port between workers");
    return false;
  }
  if (bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    std::perror("error in bind socket with ip and port");
    return false;
  }
  // The kernel's largest backlog: a short one would refuse the connections
  // of a burst before the loop has had a turn to take them.
  if (listen(listener.fd, SOMAXCONN) < 0) {
    std::perror("error in listening connections");
    return false;
  }
  // Without a spare, the first connection that finds no descriptor left
  // could be neither taken nor turned away.
  if (!openSpareDescriptor(listener)) {
    std::perror("error in reserving a spare descriptor");
    // Gives the descriptor back to whatever runs at exit (a leak checker, say).
    close(listener.fd);
    return false;
  }
  return true;
}

int runServer(int argc, char* argv[], const ServerLoop& loop) {
  reopenClosedStandardStreams();
  // Static: it lives as long as the process.
  static EchoContext context;
  if (!startListening(argc, argv, context.listener)) return 1;
  if (loop.setUp != nullptr && !loop.setUp(context)) return 1;
  printBanner();
  return loop.run(context);
}

int endAfterFailedWait(const Listener& listener) {
  reportFailure("poll error.");
  close(listener.fd);
  return -1;
}

}  // namespace upecho
