// echo_epoll_failing_registration, for the tests: echo_epoll whose instance
// refuses every connection, as a full one (fs.epoll.max_user_watches) does.
// Its main passes echo_epoll's way of waiting with another watch.
#include <cerrno>

#include "epoll_wait.h"
#include "readiness_loop.h"
#include "server_output.h"

namespace {

bool refuseConnection(int) {
  errno = ENOSPC;
  upecho::noteFailure("error in registering a connection");
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  upecho::ReadinessWait refusing = upecho::kEpollWait;
  refusing.watch = refuseConnection;
  return upecho::runReadinessServer(argc, argv, refusing);
}
