// A running server's listening socket, reached from the test: a descriptor of
// the test's own for the very socket the server listens on, as a child that
// inherited it would hold. Whatever the test does to it (a socket option, a
// shutdown) the server meets at its next accept.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace upecho::test {

// The test's descriptor for the socket with which `pid` listens on `port`
// (pidfd_getfd: the server must be a child of the test); -1 if it cannot be
// had, with errno set where a call failed. The caller closes it.
int borrowListener(pid_t pid, uint16_t port);

}  // namespace upecho::test
