// Runs one of our programs as a child process, the way a user would from a shell,
// and watches what it writes, with deadlines so that a hung program fails a test
// instead of hanging it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_start.h"

namespace upecho::test {

using std::chrono::milliseconds;

// Deadline for anything a healthy program does at once; generous on purpose,
// the machines running the tests are shared and slow.
inline constexpr milliseconds kPatience{20000};

struct ProcessOptions {
  // Descriptor limit (RLIMIT_NOFILE, soft and hard) for the child alone.
  std::optional<rlim_t> fileLimit;
  // Start the child with this standard descriptor (0, 1 or 2) closed.
  std::vector<int> closedStreams;
  // The child's standard output goes to this descriptor of the test (the
  // writing end of a pipe the test reads itself, a file, /dev/null) instead of
  // a pipe that Process drains into stdoutText(), which then stays empty. The
  // child gets a copy: the test still owns, and closes, its own. Not with
  // onTerminal or with 1 in closedStreams.
  int stdoutTo = -1;
  // The same for standard error (stderrText() then stays empty). Not with
  // onTerminal or with 2 in closedStreams.
  int stderrTo = -1;
  // Run the child with standard input, output and error on a pseudo-terminal
  // (its controlling terminal) instead of pipes; everything it writes then
  // arrives through stdoutText(), and writeStdin() types at the terminal.
  // The terminal has the system's default settings, as a person's would: what
  // is typed is echoed into stdoutText() (control keys as "^C"), a newline
  // written shows as "\r\n", and Ctrl-C (\x03) sends SIGINT; Ctrl-D at the
  // start of a line leaves no trace. Ctrl-Z does not stop the child: it leads
  // its own session, whose process group is orphaned, and the system drops
  // terminal stop signals there; use sendSignal(SIGSTOP).
  bool onTerminal = false;
};

}  // namespace upecho::test

namespace upecho::harness {
// GoogleTest prints an ExitStatus with describe (found beside the type).
void PrintTo(const ExitStatus& status, std::ostream* out);
}  // namespace upecho::harness

namespace upecho::test {

// How a child ended, as the harness tells it.
using harness::describe;
using harness::ExitStatus;
using harness::exitedWith;
using harness::killedBy;

// Use a Process from one thread. The child gets only its standard streams
// (every other descriptor of the test is closed in it), default signal
// dispositions, an empty signal mask and the test's environment and limits.
// Started by the harness (child_start.h). A program that cannot be run fails
// the test (ADD_FAILURE) and ends with 127.
// The first Process makes the test process ignore SIGPIPE, so that writing to
// a child or peer that has gone fails with EPIPE instead of ending the test.
//
// A Process owns its child and the pipes to it: it cannot be copied. It can be
// moved (say, into a container); a moved-from Process may only be destroyed
// or assigned to.
class Process {
 public:
  // Starts `program` with `args` (not including the program name: argv[0] is
  // the program path). Standard output and error are drained continuously in
  // the background, so a chatty child never blocks on a full pipe.
  Process(const std::string& program, const std::vector<std::string>& args,
          const ProcessOptions& options = {});
  ~Process();  // kills the child if it still runs, and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;  // ends the child this one had first

  pid_t pid() const;

  // Writes all of `bytes`; stops quietly if the child no longer reads (closed
  // its input or ended), and fails the test if it takes nothing for kPatience.
  void writeStdin(const std::string& bytes);
  // Ends the child's input. On a terminal, types the end-of-file character
  // (Ctrl-D), which ends input only at the start of a line.
  void closeStdin();

  // Everything the child has written so far (stdout and stderr separately).
  std::string stdoutText() const;
  std::string stderrText() const;

  // Waits until stdout (or stderr) contains `text`, at most `timeout`; returns
  // at once with false if the stream has ended without it.
  bool waitForStdout(const std::string& text, milliseconds timeout = kPatience) const;
  bool waitForStderr(const std::string& text, milliseconds timeout = kPatience) const;
  // Waits until stdout has at least `bytes` bytes.
  bool waitForStdoutSize(std::size_t bytes, milliseconds timeout = kPatience) const;

  // Waits for the child to end and returns how; nullopt if it still runs after `timeout`.
  // After the child has ended, waits also until its output pipes are drained
  // (a few seconds at most, in case a grandchild keeps them open).
  std::optional<ExitStatus> waitForExit(milliseconds timeout = kPatience);
  // False once the child has ended; like waitForExit, this reaps it.
  bool running();

  // Does nothing once the child is reaped.
  void sendSignal(int signal) const;
  // The next ones read /proc while the child is not yet reaped; an ended
  // child not yet reaped is a zombie (state 'Z'). After reaping they return
  // -1, '?' and -1.
  // Number of descriptors the child has open, from /proc.
  int openDescriptors() const;
  // Resident memory of the child in KiB, from /proc.
  long residentKib() const;
  // Child's state letter from /proc/PID/stat (R, S, T, ...).
  char state() const;
  // CPU time (user + system) the child has used so far, in clock ticks.
  long cpuTicks() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace upecho::test
