#include "standard_streams.h"

#include <fcntl.h>

#include <cerrno>

namespace upecho {

void reopenClosedStandardStreams() {
  for (int stream = 0; stream <= 2; ++stream) {
    if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower streams are open by now, so /dev/null takes exactly this number.
    open("/dev/null", O_RDWR);
  }
}

}  // namespace upecho
