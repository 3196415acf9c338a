// What every benchmark peer shares: its command line and the upper-casing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "upper_case.h"

namespace peer {

// ADDRESS PORT, an IPv4 address in dotted form and a port from 1 to 65535.
inline bool parseArguments(int argc, char* argv[], sockaddr_in& address) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
    return false;
  }
  char* end = nullptr;
  long port = std::strtol(argv[2], &end, 10);
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 || *end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr, "invalid address or port: %s %s\n", argv[1], argv[2]);
    return false;
  }
  address.sin_port = htons(static_cast<unsigned short>(port));
  return true;
}

// The servers' own upper-case: the benchmark compares ways of waiting.
using upecho::upperCase;

}  // namespace peer
