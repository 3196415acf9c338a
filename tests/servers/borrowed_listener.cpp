#include "borrowed_listener.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "proc_watch.h"

namespace upecho::test {
namespace {

// Called through syscall(2): glibc 2.36 declares the wrappers without C
// linkage, so C++ cannot link them.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdGetfd(int process, int fd) { return static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0)); }

}  // namespace

int borrowListener(pid_t pid, uint16_t port) {
  const int serverFd = harness::listeningDescriptor(pid, port);
  if (serverFd < 0) {
    errno = ENOENT;
    return -1;
  }
  const int process = pidfdOpen(pid);
  if (process < 0) return -1;
  const int borrowed = pidfdGetfd(process, serverFd);
  const int error = errno;
  close(process);
  errno = error;
  return borrowed;
}

}  // namespace upecho::test
