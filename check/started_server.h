// The server that echo_check starts itself (the form with -- COMMAND): its
// output kept in files, its process watched through /proc, and stopped at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "clock.h"

namespace upecho::check {

struct StartedServer {
  std::vector<std::string> command;
  pid_t pid = -1;
  std::string stdoutPath;
  std::string stderrPath;
  bool ended = false;          // reaped
  int waitStatus = 0;
  std::string endedDuring;     // the case during which it was seen to have ended
  int descriptorsAtStart = -1;
  long residentAtStartKib = -1;
  long residentPeakKib = -1;   // the most seen between cases
};

// Starts the command in a process group of its own, with standard input
// from /dev/null and its output in two files of a new directory under /tmp.
// False with `problem` set if it cannot be started.
bool spawnServer(StartedServer& server, std::string& problem);

// True once the server has ended (it is reaped then).
bool serverEnded(StartedServer& server);

// How long a started server whose port refuses connections is given to end
// before it is judged alive but refusing.
constexpr harness::Nanos kRefusingServerPatience = 5 * harness::kNanosPerSecond;

// Waits at most `patience` for the server to end; true if it has.
bool awaitServerEnd(StartedServer& server, harness::Nanos patience);

// "exited with status 1", "killed by signal 11 (Segmentation fault)".
std::string endingText(const StartedServer& server);

// What it wrote so far: its standard error, else its standard output, at most
// a few lines, for a message; empty if nothing.
std::string outputExcerpt(const StartedServer& server);

// Its resident memory now, kept as the peak if higher; -1 if /proc cannot tell.
long noteMemory(StartedServer& server);

// The command as one line of text, each word quoted if it needs to be.
std::string commandText(const std::vector<std::string>& command);

// SIGTERM to its process group, then SIGKILL after a grace period; reaps it.
void stopServer(StartedServer& server);

}  // namespace upecho::check
