#include "child_start.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace upecho::test {
namespace {

// The descriptors the child takes as its standard streams, and the parent's ends.
struct Plumbing {
  int childStream[3] = {-1, -1, -1};
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int terminalSlave = -1;  // also in childStream[0..2] when on a terminal
};

bool isClosed(const ProcessOptions& options, int stream) {
  const std::vector<int>& closed = options.closedStreams;
  return std::find(closed.begin(), closed.end(), stream) != closed.end();
}

// Keeps the parent's descriptors off 0, 1 and 2, which the child's dup2 calls overwrite.
int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Returns false (errno set) if the pipe cannot be made.
bool makePipe(int& readEnd, int& writeEnd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd = aboveStandardStreams(ends[0]);
  writeEnd = aboveStandardStreams(ends[1]);
  return readEnd >= 0 && writeEnd >= 0;
}

bool plumbPipes(const ProcessOptions& options, Plumbing& plumbing) {
  if (!isClosed(options, 0)) {
    if (!makePipe(plumbing.childStream[0], plumbing.stdinFd)) return false;
  }
  if (options.stdoutTo >= 0) {
    // A copy of the test's descriptor, closed here like a pipe end; kept off
    // 0, 1 and 2 like the others.
    plumbing.childStream[1] = fcntl(options.stdoutTo, F_DUPFD_CLOEXEC, 3);
    if (plumbing.childStream[1] < 0) return false;
  } else if (!isClosed(options, 1)) {
    if (!makePipe(plumbing.stdoutFd, plumbing.childStream[1])) return false;
  }
  if (options.stderrTo >= 0) {
    plumbing.childStream[2] = fcntl(options.stderrTo, F_DUPFD_CLOEXEC, 3);
    if (plumbing.childStream[2] < 0) return false;
  } else if (!isClosed(options, 2)) {
    if (!makePipe(plumbing.stderrFd, plumbing.childStream[2])) return false;
  }
  return true;
}

// The terminal keeps the system's default settings (echo, CR LF on output,
// Ctrl-C and Ctrl-D), as a person's terminal would.
bool plumbTerminal(Plumbing& plumbing) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  master = aboveStandardStreams(master);
  slave = aboveStandardStreams(slave);
  plumbing.stdinFd = master;
  plumbing.stdoutFd = master;
  plumbing.terminalSlave = slave;
  for (int& stream : plumbing.childStream) stream = slave;
  return master >= 0 && slave >= 0;
}

void closeChildEnds(Plumbing& plumbing) {
  for (int stream = 0; stream < 3; ++stream) {
    if (plumbing.childStream[stream] >= 0 && plumbing.childStream[stream] != plumbing.terminalSlave) {
      close(plumbing.childStream[stream]);
    }
    plumbing.childStream[stream] = -1;
  }
  if (plumbing.terminalSlave >= 0) close(plumbing.terminalSlave);
  plumbing.terminalSlave = -1;
}

// Everything the child needs, prepared before fork: after it, only
// async-signal-safe calls are allowed (other threads may hold malloc's locks).
struct ChildPlan {
  const char* path;
  char* const* argv;
  const Plumbing* plumbing;
  const ProcessOptions* options;
  int execErrorFd;
};

void closeInheritedDescriptors(int keptFd) {
  if (keptFd > 3) close_range(3, static_cast<unsigned>(keptFd) - 1, 0);
  close_range(static_cast<unsigned>(keptFd) + 1, ~0U, 0);
}

// A test runner may ignore or block signals; SIG_IGN and the mask survive exec.
void restoreDefaultSignals() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
  const Plumbing& plumbing = *plan.plumbing;
  if (plumbing.terminalSlave >= 0) {
    setsid();
    ioctl(plumbing.terminalSlave, TIOCSCTTY, 0);
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (plumbing.childStream[stream] >= 0) dup2(plumbing.childStream[stream], stream);
  }
  for (int stream : plan.options->closedStreams) close(stream);
  closeInheritedDescriptors(plan.execErrorFd);
  if (plan.options->fileLimit) {
    const rlimit limit{*plan.options->fileLimit, *plan.options->fileLimit};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  restoreDefaultSignals();
  execve(plan.path, plan.argv, environ);
  const int error = errno;
  ssize_t ignored = write(plan.execErrorFd, &error, sizeof error);
  static_cast<void>(ignored);
  _exit(127);
}

// The close-on-exec pipe reaches end of file at a successful exec; before
// that the child writes the errno of a failed one.
int execError(int readEnd) {
  int error = 0;
  ssize_t length;
  do {
    length = read(readEnd, &error, sizeof error);
  } while (length < 0 && errno == EINTR);
  return length == sizeof error ? error : 0;
}

void closeParentEnds(Plumbing& plumbing) {
  // On a terminal stdin and stdout are the same descriptor.
  if (plumbing.stdinFd >= 0 && plumbing.stdinFd != plumbing.stdoutFd) close(plumbing.stdinFd);
  for (int fd : {plumbing.stdoutFd, plumbing.stderrFd}) {
    if (fd >= 0) close(fd);
  }
}

bool plumb(const ProcessOptions& options, Plumbing& plumbing) {
  const bool plumbed = options.onTerminal ? plumbTerminal(plumbing) : plumbPipes(options, plumbing);
  if (plumbed) return true;
  const int error = errno;
  closeChildEnds(plumbing);
  closeParentEnds(plumbing);
  errno = error;
  return false;
}

// Returns the child, or -1 if fork fails (why in `forkError`).
pid_t forkChild(const std::string& program, const std::vector<std::string>& args,
                const ProcessOptions& options, const Plumbing& plumbing, int execErrorFd, int& forkError) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const ChildPlan plan{program.c_str(), argv.data(), &plumbing, &options, execErrorFd};
  const pid_t pid = fork();
  if (pid == 0) runChild(plan);
  forkError = errno;
  return pid;
}

}  // namespace

StartedChild startChild(const std::string& program, const std::vector<std::string>& args,
                        const ProcessOptions& options) {
  if (options.stdoutTo >= 0 && (options.onTerminal || isClosed(options, 1))) {
    ADD_FAILURE() << "stdoutTo goes with neither onTerminal nor a closed standard output";
    return {};
  }
  if (options.stderrTo >= 0 && (options.onTerminal || isClosed(options, 2))) {
    ADD_FAILURE() << "stderrTo goes with neither onTerminal nor a closed standard error";
    return {};
  }
  Plumbing plumbing;
  int execErrorRead = -1;
  int execErrorWrite = -1;
  if (!plumb(options, plumbing)) {
    ADD_FAILURE() << "cannot make the pipes or terminal for " << program << ": " << std::strerror(errno);
    return {};
  }
  if (!makePipe(execErrorRead, execErrorWrite)) {
    ADD_FAILURE() << "cannot make a pipe for " << program << ": " << std::strerror(errno);
    closeChildEnds(plumbing);
    closeParentEnds(plumbing);
    return {};
  }
  int forkError = 0;
  const pid_t pid = forkChild(program, args, options, plumbing, execErrorWrite, forkError);
  closeChildEnds(plumbing);
  close(execErrorWrite);
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork for " << program << ": " << std::strerror(forkError);
    close(execErrorRead);
    closeParentEnds(plumbing);
    return {};
  }
  const int error = execError(execErrorRead);
  close(execErrorRead);
  if (error != 0) ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(error);

  for (int fd : {plumbing.stdinFd, plumbing.stdoutFd, plumbing.stderrFd}) {
    if (fd >= 0) setNonBlocking(fd);
  }
  return {pid, plumbing.stdinFd, plumbing.stdoutFd, plumbing.stderrFd};
}

}  // namespace upecho::test
