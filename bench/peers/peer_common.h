// What every benchmark peer shares: its command line and the upper-casing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// [--workers N] ADDRESS PORT, for the peers that use more than one core: N
// from 1 to the cores this process may run on (default 1).
inline bool parseWorkerArguments(int argc, char* argv[], int& workers, sockaddr_in& address) {
  workers = 1;
  if (argc == 5 && std::strcmp(argv[1], "--workers") == 0) {
    cpu_set_t allowed;
    int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    char* end = nullptr;
    long wanted = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || wanted < 1 || wanted > cores) {
      std::fprintf(stderr, "--workers wants 1 to %d, the cores this process may run on\n", cores);
      return false;
    }
    workers = static_cast<int>(wanted);
    argv[2] = argv[0];
    return parseArguments(argc - 2, argv + 2, address);
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [--workers N] ADDRESS PORT\n", argv[0]);
    return false;
  }
  return parseArguments(argc, argv, address);
}

// The servers' own upper-case: the benchmark compares ways of waiting.
using upecho::upperCase;

}  // namespace peer
