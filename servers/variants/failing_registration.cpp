// Stands in for epoll_watch.cpp in a test build whose epoll instance refuses
// every connection, as a full one (fs.epoll.max_user_watches) does.
#include <cerrno>

#include "epoll_watch.h"

namespace upecho {

bool watchConnection(int, int) {
  errno = ENOSPC;
  return false;
}

}  // namespace upecho
