// echo_epoll: the readiness loop on an epoll instance, with no connection
// limit of its own.
#include "epoll_wait.h"
#include "readiness_loop.h"

int main(int argc, char* argv[]) { return upecho::runReadinessServer(argc, argv, upecho::kEpollWait); }
