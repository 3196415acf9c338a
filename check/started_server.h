// The server that echo_check starts itself (the form with -- COMMAND): its
// output kept in files, its processes (the command's and every one it
// started, echo_check being their reaper) watched through /proc, and all of
// them stopped at the end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "kept_output.h"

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
  int processesAtStart = -1;   // of its tree, running at rest
  long residentAtStartKib = -1;
  long residentPeakKib = -1;   // the most seen between cases
  std::vector<pid_t> watched;  // every process of its tree seen so far, the command's first
  int stopped = -1;            // processes still running when stopped at the end; -1 before
  std::unique_ptr<harness::KeptOutput> output;  // its output on its way to the two files
};

// Starts the command in a process group of its own, with standard input
// from /dev/null and its output in two files of a new directory under /tmp,
// each capped at harness::kKeptOutputCap.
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

// The same after "it": "was killed by signal 11 (Segmentation fault)".
std::string endedText(const StartedServer& server);

// What it wrote so far: its standard error, else its standard output, at most
// a few lines, for a message; empty if nothing.
std::string outputExcerpt(const StartedServer& server);

// Its resident memory now, kept as the peak if higher; -1 if /proc cannot tell.
long noteMemory(StartedServer& server);

// The command as one line of text, each word quoted if it needs to be.
std::string commandText(const std::vector<std::string>& command);

// The processes of its tree that run now: the command's (unless it has
// ended) and every one it started, however far down; noted in `watched`.
std::vector<pid_t> runningProcesses(StartedServer& server);

// Its processes' CPU time in clock ticks, descriptors and resident memory,
// summed over runningProcesses; -1 if /proc cannot tell for any.
long treeCpuTicks(StartedServer& server);
int treeDescriptorCount(StartedServer& server);
long treeResidentKib(StartedServer& server);

// The zombies among its tree: processes that ended and that the process
// that started them has not waited for; none of echo_check's own.
std::vector<pid_t> zombieProcesses(StartedServer& server);

// Removes its output files and their folder.
void removeOutput(StartedServer& server);

// SIGTERM to every process of its tree, then SIGKILL after a grace period;
// reaps them all, each wait with a deadline. Sets `stopped`.
void stopServer(StartedServer& server);

}  // namespace upecho::check
