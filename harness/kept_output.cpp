/*
 * Copies two pipes into two files on a thread of its own. startKeeping hands over the descriptors
 * and starts the thread, which reads until both pipes have ended or stop is set. finishKeeping
 * watches pipesOpen, sets stop, joins, and only then closes what is left, so the plain descriptor
 * arrays are never used by both threads at once.
 */
#include "kept_output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace upecho::harness {
namespace {

// Writes what the cap leaves room for; counts the rest.
void keep(KeptOutput& kept, int which, const char* bytes, std::size_t count, long long& written) {
  // With 10 bytes of room and 100 arriving, 10 are written and 90 go to beyondCap.
  const auto room = static_cast<std::size_t>(std::max(0LL, kKeptOutputCap - written));
  const std::size_t kept_bytes = std::min(room, count);
  std::size_t done = 0;
  while (done < kept_bytes) {
    const ssize_t wrote = write(kept.files[which], bytes + done, kept_bytes - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;  // the disk is full: counted like the rest
    done += static_cast<std::size_t>(wrote);
  }
  written += static_cast<long long>(done);
  kept.beyondCap += static_cast<long long>(count - done);
}

void copyUntilEnd(KeptOutput& kept) {
  long long written[2] = {0, 0};
  char bytes[64 * 1024];
  while (!kept.stop.load() && (kept.pipes[0] >= 0 || kept.pipes[1] >= 0)) {
    // A pipe that has ended is -1 here, which poll skips, leaving its revents at 0.
    pollfd readable[2] = {{kept.pipes[0], POLLIN, 0}, {kept.pipes[1], POLLIN, 0}};
    // The 100 ms limit lets the loop notice stop even when both pipes are silent.
    const int ready = poll(readable, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    for (int which = 0; which < 2 && ready > 0; ++which) {
      // Any event leads to a read, since a hang-up can come without POLLIN.
      if (kept.pipes[which] < 0 || readable[which].revents == 0) continue;
      const ssize_t count = read(kept.pipes[which], bytes, sizeof bytes);
      if (count < 0 && errno == EINTR) continue;
      if (count > 0) {
        keep(kept, which, bytes, static_cast<std::size_t>(count), written[which]);
        continue;
      }
      close(kept.pipes[which]);  // its end: every writer has gone
      kept.pipes[which] = -1;
      --kept.pipesOpen;
    }
  }
}

}  // namespace

void startKeeping(KeptOutput& kept, const int pipes[2], const int files[2]) {
  for (int which = 0; which < 2; ++which) {
    kept.pipes[which] = pipes[which];
    kept.files[which] = files[which];
  }
  // Set before the thread starts, or it could overwrite the thread's own countdown.
  kept.pipesOpen = 2;
  kept.thread = std::thread(copyUntilEnd, std::ref(kept));
}

void finishKeeping(KeptOutput& kept, Nanos patience) {
  if (!kept.thread.joinable()) return;
  const Nanos deadline = monotonicNow() + patience;
  while (kept.pipesOpen.load() > 0 && monotonicNow() < deadline) usleep(10 * 1000);
  // A pipe some writer still holds open is given up here; bytes left in it are neither kept nor
  // counted.
  kept.stop = true;
  kept.thread.join();
  for (int which = 0; which < 2; ++which) {
    if (kept.pipes[which] >= 0) close(kept.pipes[which]);
    if (kept.files[which] >= 0) close(kept.files[which]);
    kept.pipes[which] = kept.files[which] = -1;
  }
}

}  // namespace upecho::harness
