// Starting a program as a child, the one way the tools, the benchmark's probe
// and the tests do it: each standard stream on a pipe of ours, on a
// descriptor we give, on /dev/null, closed, or left as ours, or all three on
// a pseudo-terminal; the child's own descriptor limit, folder and process
// group if asked; default signal dispositions, an empty signal mask and no
// descriptor of ours beyond its standard streams. How a child ended, from
// its wait status. It may not wait for, read from or signal the child: that
// is its caller's.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace upecho::harness {

enum class StreamTo {
  Pipe,        // a pipe whose other end is ours (StartedChild)
  Closed,      // closed when the child starts
  Inherited,   // our own stream of the same number
  Descriptor,  // a copy of ChildStream::fd, which stays ours to close
  Null,        // /dev/null
};

struct ChildStream {
  StreamTo to = StreamTo::Pipe;
  int fd = -1;  // with StreamTo::Descriptor
};

struct ChildPlan {
  std::vector<std::string> argv;  // argv[0] is the program's path unless `program` is given
  // The file to run when it is not argv[0]: /proc/self/exe, say, to run ourselves again.
  std::string program;
  // A program named without a slash is looked for along PATH, as a shell
  // does; otherwise it is run as it is.
  bool searchPath = false;
  ChildStream streams[3];         // standard input, output and error
  // All three streams on a new pseudo-terminal instead, the controlling
  // terminal of a session the child leads; the streams above must then be
  // left as pipes. The terminal has the system's default settings.
  bool onTerminal = false;
  // RLIMIT_NOFILE, soft and hard, for the child alone.
  std::optional<rlim_t> fileLimit;
  // The folder it runs in, if not ours; the descriptor stays ours to close.
  int directoryFd = -1;
  // A process group of its own, which it leads: a signal to the group
  // reaches whatever it starts, and none sent to ours reaches it.
  bool ownProcessGroup = false;
};

// Our ends of the child's streams, close-on-exec and blocking; -1 where a
// stream is not a pipe. On a terminal stdinFd and stdoutFd are the same
// descriptor (the master) and stderrFd is -1.
struct StartedChild {
  pid_t pid = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts the child. False with `problem` set, and errno telling why, if it
// cannot be made: then
// nothing is left open, and `child.pid` is -1; or if the program cannot be
// run: then the child has ended with status 127, and is the caller's to reap
// and its ends the caller's to close, as after a start that went well.
bool startChild(const ChildPlan& plan, StartedChild& child, std::string& problem);

// The same, but a program that cannot be run leaves nothing behind: the
// child that failed to run it is reaped and our ends are closed, `child.pid`
// is -1 and `problem` says "cannot start PROGRAM: REASON" (errno REASON).
bool startChildOrNone(const ChildPlan& plan, StartedChild& child, std::string& problem);

// Closes our ends of the child's streams (once), leaving the child alone.
void closeChildEnds(StartedChild& child);

// How a child ended: exited with a status, or was killed by a signal.
struct ExitStatus {
  bool exited = false;
  int code = 0;    // exit status when exited
  int signal = 0;  // terminating signal otherwise
  bool operator==(const ExitStatus& other) const;
};
ExitStatus exitedWith(int code);
ExitStatus killedBy(int signal);
// From a status that waitpid gave for a child that has ended.
ExitStatus exitStatusOf(int waitStatus);
// "exited with status 1", "killed by signal 9 (Killed)".
std::string describe(const ExitStatus& status);

}  // namespace upecho::harness
