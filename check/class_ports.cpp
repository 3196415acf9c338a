/*
 * Finds a free TCP port by binding a socket to port 0 and reading back the kernel's choice, and
 * puts a port and address into a command's words. The socket is closed before the port is
 * returned, so nothing reserves it.
 */
#include "class_ports.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace upecho::check {
namespace {

std::string replacedIn(std::string word, const std::string& placeholder, const std::string& value) {
  for (std::size_t at = word.find(placeholder); at != std::string::npos;
       at = word.find(placeholder, at + value.size())) {
    word.replace(at, placeholder.size(), value);
  }
  return word;
}

}  // namespace

uint16_t pickFreePort(sockaddr_in address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  address.sin_port = 0;
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // close may change errno, and a caller that gets 0 reads the bind or getsockname error from it.
  const int error = errno;
  close(fd);
  errno = error;
  return port;
}

std::vector<std::string> withPlaceholders(const std::vector<std::string>& command, const std::string& address,
                                          const std::string& port) {
  std::vector<std::string> words;
  for (const std::string& word : command) {
    // With port 7000, "--port={port}" becomes "--port=7000". The address goes in last, so its text
    // is not searched for "{port}".
    words.push_back(replacedIn(replacedIn(word, "{port}", port), "{address}", address));
  }
  return words;
}

}  // namespace upecho::check
