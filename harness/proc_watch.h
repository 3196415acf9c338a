// What a running process holds, read from /proc: its descriptors, its
// resident memory, its state and CPU time. Each call reads afresh; a process
// that has gone (or was never there) gives the "cannot tell" value.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace upecho::harness {

// The line of /proc/PID/stat; empty if /proc cannot tell (read with read(2),
// so a process that ends while it is read gives "", never an exception).
std::string statLine(pid_t pid);

// Number of descriptors `pid` has open; -1 if /proc cannot tell.
int openDescriptorCount(pid_t pid);

struct OpenDescriptor {
  int fd = -1;
  std::string target;  // what /proc/PID/fd/FD points at: a path, "socket:[INODE]", "pipe:[INODE]", ...
};

// The descriptors `pid` has open, in ascending order; empty if /proc cannot tell.
std::vector<OpenDescriptor> openDescriptors(pid_t pid);

// What descriptor `fd` of `pid` points at; empty if it is not open.
std::string descriptorTarget(pid_t pid, int fd);

// The lowest descriptor number `pid` does not have open, which is the one its
// next accept or open gets; -1 if /proc cannot tell.
int lowestFreeDescriptor(pid_t pid);

// The descriptor with which `pid` holds the TCP connection (IPv4) between its
// own `localPort` and the peer's `peerPort`, found through the socket's inode
// in /proc/net/tcp; -1 if it holds no such connection.
int connectionDescriptor(pid_t pid, uint16_t localPort, uint16_t peerPort);

// The descriptor with which `pid` holds a listening TCP socket (IPv4) on
// `port`, found the same way; -1 if it holds none.
int listeningDescriptor(pid_t pid, uint16_t port);

// TCP connections (IPv4) whose local end is `port` and that this end has not
// closed (established, or the peer's end of stream come), as /proc/net/tcp
// lists them: on a server's port, the connections it still holds.
int unclosedConnectionsOnPort(uint16_t port);

// Resident memory (VmRSS) of `pid` in KiB; -1 if /proc cannot tell.
long residentKib(pid_t pid);

// State letter of `pid` from /proc/PID/stat (R, S, T, Z, ...); '?' if /proc cannot tell.
char processState(pid_t pid);

// CPU time (user and system) `pid` has used, in clock ticks; -1 if /proc cannot tell.
long cpuTicks(pid_t pid);

}  // namespace upecho::harness
