#include "server_start.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "endpoint.h"

namespace upecho {
namespace {

void reportUsage() {
  static const char complaint[] = "[ARGUMENT ERROR] Incorrect number of arguments provided.\n";
  std::fwrite(complaint, 1, sizeof complaint - 1, stderr);
  std::fprintf(stderr, "Usage: %s\n", "[arguments number error]:expect 3 arguments->./*.exe ip port.");
}

}  // namespace

int startListening(int argc, char* argv[]) {
  if (argc != 3) {
    reportUsage();
    return -1;
  }
  sockaddr_in address{};
  std::string problem;
  if (!parseEndpoint(argv[1], argv[2], address, problem)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return -1;
  }
  int listenFd = socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd < 0) {
    std::perror("error in creating socket");
    return -1;
  }
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    std::perror("error in bind socket with ip and port");
    return -1;
  }
  // A short backlog drops connections of a burst before the loop can take them.
  if (listen(listenFd, SOMAXCONN) < 0) {
    std::perror("error in listening connections");
    return -1;
  }
  std::cout << "waiting for client..." << std::endl;
  return listenFd;
}

}  // namespace upecho
