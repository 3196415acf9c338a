// echo_epoll's registration of a new connection: a step of its own, so that
// a test build can put one that fails in its place. It may touch nothing
// but the instance it is given.
#pragma once

namespace upecho {

// Adds `connectionFd` to the interest set of `epollFd`, to be read from.
// False (errno set) if the instance refuses it.
bool watchConnection(int epollFd, int connectionFd);

}  // namespace upecho
