// Starting a child with its standard streams on pipes or on a pseudo-terminal:
// the part of Process that runs between fork and exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "process.h"

namespace upecho::test {

// The parent's ends of a child's standard streams, close-on-exec and
// non-blocking; -1 where the stream is closed. On a terminal, stdinFd and
// stdoutFd are the same descriptor (the master) and stderrFd is -1.
struct StartedChild {
  pid_t pid = -1;  // -1 if no child was made
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Fails the test (ADD_FAILURE) if no child can be made, or if the program
// cannot be run; the child then ends with status 127.
StartedChild startChild(const std::string& program, const std::vector<std::string>& args,
                        const ProcessOptions& options);

}  // namespace upecho::test
