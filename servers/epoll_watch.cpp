/*
 * Puts a connection under an epoll instance's watch with one epoll_ctl call.
 */
#include "epoll_watch.h"

#include <sys/epoll.h>

namespace upecho {

bool watchConnection(int epollFd, int connectionFd) {
  epoll_event registration{};
  // No EPOLLET, so input left unread is reported again by the next wait.
  registration.events = EPOLLIN;
  registration.data.fd = connectionFd;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, connectionFd, &registration) == 0;
}

}  // namespace upecho
