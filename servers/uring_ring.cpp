#include "uring_ring.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace upecho {
namespace {

// Room for a completion of every connection and more before the kernel has
// to hold completions back.
unsigned completionEntries(const RingSettings& settings) { return 4 * settings.submissionEntries; }

// One line for a kernel that cannot run this server, naming what it lacks.
void reportMissing(const char* cause, int error) {
  std::fprintf(stderr, "echo_uring: %s: %s; echo_epoll serves the same without it\n", cause,
               std::strerror(error));
}

void reportRefusal(int error) {
  reportMissing(error == ENOSYS ? "this kernel has no io_uring, or a seccomp filter hides it"
                                : "io_uring is not permitted here (kernel.io_uring_disabled, or a seccomp filter)",
                error);
}

// An io_uring older than its ring of provided buffers (Linux 5.19) does not
// know the registration; a filter on io_uring_register refuses it.
bool lacksBufferRings(int error) {
  return error == EINVAL || error == EPERM || error == EACCES || error == ENOSYS || error == EOPNOTSUPP;
}

int initialise(io_uring& ring, const RingSettings& settings) {
  int result = -EINVAL;
  for (unsigned flags : settings.setupFlagChoices) {
    io_uring_params params{};
    params.flags = flags | IORING_SETUP_CQSIZE;
    params.cq_entries = completionEntries(settings);
    result = io_uring_queue_init_params(settings.submissionEntries, &ring, &params);
    if (result != -EINVAL) return result;
  }
  return result;
}

// liburing of this age has no helper for it: the ring of buffer descriptions
// is mapped by hand, then registered.
bool registerBuffers(Ring& ring, unsigned bufferCount, std::size_t bufferSize) {
  const std::size_t ringBytes = bufferCount * sizeof(io_uring_buf);
  void* descriptions = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (descriptions == MAP_FAILED) {
    std::perror("error in mapping the receive buffer ring");
    return false;
  }
  ring.buffers = static_cast<io_uring_buf_ring*>(descriptions);
  io_uring_buf_ring_init(ring.buffers);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<unsigned long>(descriptions);
  registration.ring_entries = bufferCount;
  registration.bgid = kReceiveBufferGroup;
  int result = io_uring_register_buf_ring(&ring.ring, &registration, 0);
  if (result < 0 && lacksBufferRings(-result)) {
    reportMissing("this io_uring has no rings of provided buffers (Linux 5.19 has them), "
                  "or a seccomp filter refuses io_uring_register",
                  -result);
    return false;
  }
  if (result < 0) {
    errno = -result;
    std::perror("error in registering the receive buffers");
    return false;
  }
  // Mapped, not allocated: pages are touched, and so resident, only once the
  // kernel has received into them.
  void* memory = mmap(nullptr, bufferCount * bufferSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("error in mapping the receive buffers");
    return false;
  }
  ring.bufferMemory = static_cast<char*>(memory);
  ring.bufferCount = bufferCount;
  ring.bufferSize = bufferSize;
  const int mask = io_uring_buf_ring_mask(bufferCount);
  for (unsigned id = 0; id < bufferCount; ++id) {
    io_uring_buf_ring_add(ring.buffers, receiveBuffer(ring, id), static_cast<unsigned>(bufferSize),
                          static_cast<unsigned short>(id), mask, static_cast<int>(id));
  }
  io_uring_buf_ring_advance(ring.buffers, static_cast<int>(bufferCount));
  return true;
}

}  // namespace

bool setUpRing(Ring& ring, const RingSettings& settings, std::size_t bufferSize) {
  int result = initialise(ring.ring, settings);
  if (result == -ENOSYS || result == -EPERM) {
    reportRefusal(-result);
    return false;
  }
  if (result < 0) {
    errno = -result;
    std::perror("error in setting up io_uring");
    return false;
  }
  // Saves looking the ring's descriptor up on every wait; without it the
  // loop is only a little slower, so a failure is not reported.
  io_uring_register_ring_fd(&ring.ring);
  return registerBuffers(ring, settings.receiveBuffers, bufferSize);
}

char* receiveBuffer(const Ring& ring, unsigned bufferId) {
  return ring.bufferMemory + static_cast<std::size_t>(bufferId) * ring.bufferSize;
}

void recycleBuffer(Ring& ring, unsigned bufferId) {
  io_uring_buf_ring_add(ring.buffers, receiveBuffer(ring, bufferId), static_cast<unsigned>(ring.bufferSize),
                        static_cast<unsigned short>(bufferId), io_uring_buf_ring_mask(ring.bufferCount), 0);
  io_uring_buf_ring_advance(ring.buffers, 1);
}

// Submits what is queued, to make room. A kernel that takes nothing (it
// returns 0 or an error) would take nothing the next time either: trying
// again would spin, so the failure is kept for the loop to end with.
// One that takes something has made room, and may be asked again.
bool submitForRoom(Ring& ring) {
  int result = 0;
  do {
    result = io_uring_submit(&ring.ring);
  } while (result == -EINTR);
  if (result > 0) return true;
  ring.submissionError = result < 0 ? -result : EAGAIN;
  return false;
}

io_uring_sqe* nextEntry(Ring& ring) { return nextEntries(ring, 1); }

io_uring_sqe* nextEntries(Ring& ring, unsigned count) {
  if (ring.submissionError != 0) return nullptr;
  while (io_uring_sq_space_left(&ring.ring) < count) {
    if (!submitForRoom(ring)) return nullptr;
  }
  return io_uring_get_sqe(&ring.ring);
}

}  // namespace upecho
