#include "child_start.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace upecho::harness {
namespace {

// The descriptors the child takes as its standard streams (-1: leave that
// stream as it is), and our ends.
struct Plumbing {
  int childStream[3] = {-1, -1, -1};
  int ourEnd[3] = {-1, -1, -1};
  int terminalSlave = -1;  // also in childStream[0..2] when on a terminal
};

// Keeps our descriptors off 0, 1 and 2, which the child's dup2 calls overwrite.
int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// False (errno set) if the pipe cannot be made.
bool makePipe(int& readEnd, int& writeEnd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd = aboveStandardStreams(ends[0]);
  writeEnd = aboveStandardStreams(ends[1]);
  return readEnd >= 0 && writeEnd >= 0;
}

bool plumbStream(int stream, const ChildStream& plan, Plumbing& plumbing) {
  int& childEnd = plumbing.childStream[stream];
  int& ourEnd = plumbing.ourEnd[stream];
  switch (plan.to) {
    case StreamTo::Pipe:
      return stream == STDIN_FILENO ? makePipe(childEnd, ourEnd) : makePipe(ourEnd, childEnd);
    case StreamTo::Descriptor:
      // A copy, closed here like a pipe end; kept off 0, 1 and 2 like the others.
      childEnd = fcntl(plan.fd, F_DUPFD_CLOEXEC, 3);
      return childEnd >= 0;
    case StreamTo::Null:
      childEnd = aboveStandardStreams(open("/dev/null", (stream == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      return childEnd >= 0;
    case StreamTo::Closed:
    case StreamTo::Inherited:
      return true;
  }
  return true;
}

bool plumbPipes(const ChildPlan& plan, Plumbing& plumbing) {
  for (int stream = 0; stream < 3; ++stream) {
    if (!plumbStream(stream, plan.streams[stream], plumbing)) return false;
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
  plumbing.ourEnd[0] = master;
  plumbing.ourEnd[1] = master;
  plumbing.terminalSlave = slave;
  for (int& stream : plumbing.childStream) stream = slave;
  return master >= 0 && slave >= 0;
}

void closeChildsEnds(Plumbing& plumbing) {
  for (int& stream : plumbing.childStream) {
    if (stream >= 0 && stream != plumbing.terminalSlave) close(stream);
    stream = -1;
  }
  if (plumbing.terminalSlave >= 0) close(plumbing.terminalSlave);
  plumbing.terminalSlave = -1;
}

void closeOurEnds(Plumbing& plumbing) {
  // On a terminal stdin and stdout are the same descriptor.
  if (plumbing.ourEnd[0] == plumbing.ourEnd[1]) plumbing.ourEnd[0] = -1;
  for (int& fd : plumbing.ourEnd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// Everything the child needs, prepared before fork: after it, only
// async-signal-safe calls are allowed (other threads may hold malloc's locks).
struct ChildSteps {
  std::vector<const char*> paths;  // tried in turn, as a shell tries PATH's folders
  char* const* argv;
  const Plumbing* plumbing;
  const ChildPlan* plan;
  int execErrorFd;
};

void closeInheritedDescriptors(int keptFd) {
  if (keptFd > 3) close_range(3, static_cast<unsigned>(keptFd) - 1, 0);
  close_range(static_cast<unsigned>(keptFd) + 1, ~0U, 0);
}

// Whoever started us may ignore or block signals; SIG_IGN and the mask survive exec.
void restoreDefaultSignals() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Whether a failed exec of one of PATH's candidates lets the next be tried.
bool triesOn(int error) { return error == ENOENT || error == ENOTDIR || error == EACCES; }

[[noreturn]] void failInChild(int error, int execErrorFd) {
  ssize_t ignored = write(execErrorFd, &error, sizeof error);
  static_cast<void>(ignored);
  _exit(127);
}

[[noreturn]] void runChild(const ChildSteps& steps) {
  const Plumbing& plumbing = *steps.plumbing;
  if (plumbing.terminalSlave >= 0) {
    setsid();
    ioctl(plumbing.terminalSlave, TIOCSCTTY, 0);
  }
  if (steps.plan->ownProcessGroup && plumbing.terminalSlave < 0) setpgid(0, 0);
  if (steps.plan->directoryFd >= 0 && fchdir(steps.plan->directoryFd) != 0) failInChild(errno, steps.execErrorFd);
  for (int stream = 0; stream < 3; ++stream) {
    if (plumbing.childStream[stream] >= 0) dup2(plumbing.childStream[stream], stream);
    if (!steps.plan->onTerminal && steps.plan->streams[stream].to == StreamTo::Closed) close(stream);
  }
  closeInheritedDescriptors(steps.execErrorFd);
  if (steps.plan->fileLimit) {
    const rlimit limit{*steps.plan->fileLimit, *steps.plan->fileLimit};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  restoreDefaultSignals();
  // As a shell does: a candidate that cannot be run as denied is passed
  // over, and told only if no other could be found.
  int error = ENOENT;
  bool denied = false;
  for (const char* path : steps.paths) {
    execve(path, steps.argv, environ);
    error = errno;
    if (!triesOn(error)) break;
    denied = denied || error == EACCES;
  }
  failInChild(triesOn(error) && denied ? EACCES : error, steps.execErrorFd);
}

// The files to try for `program`: itself if it names a path, else each
// folder of PATH (the system's default if PATH is unset; an empty entry is
// the current folder).
std::vector<std::string> candidatePaths(const std::string& program, bool searchPath) {
  if (!searchPath || program.find('/') != std::string::npos) return {program};
  const char* variable = std::getenv("PATH");
  std::string folders = variable != nullptr ? variable : "";
  if (variable == nullptr) {
    char byDefault[256] = "";
    confstr(_CS_PATH, byDefault, sizeof byDefault);
    folders = byDefault;
  }
  std::vector<std::string> paths;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', from);
    const std::string folder = folders.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    paths.push_back(folder.empty() ? program : folder + "/" + program);
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return paths;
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

bool plumb(const ChildPlan& plan, Plumbing& plumbing) {
  const bool plumbed = plan.onTerminal ? plumbTerminal(plumbing) : plumbPipes(plan, plumbing);
  if (plumbed) return true;
  const int error = errno;
  closeChildsEnds(plumbing);
  closeOurEnds(plumbing);
  errno = error;
  return false;
}

bool leftAsPipes(const ChildPlan& plan) {
  for (const ChildStream& stream : plan.streams) {
    if (stream.to != StreamTo::Pipe) return false;
  }
  return true;
}

}  // namespace

bool startChild(const ChildPlan& plan, StartedChild& child, std::string& problem) {
  child = StartedChild{};
  const std::string program = !plan.program.empty() ? plan.program
                              : plan.argv.empty() ? std::string()
                                                  : plan.argv.front();
  if (program.empty() || plan.argv.empty()) {
    problem = "no program to start";
    return false;
  }
  if (plan.onTerminal && !leftAsPipes(plan)) {
    problem = "a terminal takes all three standard streams of " + program;
    return false;
  }
  Plumbing plumbing;
  if (!plumb(plan, plumbing)) {
    problem = "cannot make the pipes or terminal for " + program + ": " + std::strerror(errno);
    return false;
  }
  int execErrorRead = -1;
  int execErrorWrite = -1;
  if (!makePipe(execErrorRead, execErrorWrite)) {
    problem = "cannot make a pipe for " + program + ": " + std::strerror(errno);
    for (int fd : {execErrorRead, execErrorWrite}) {
      if (fd >= 0) close(fd);
    }
    closeChildsEnds(plumbing);
    closeOurEnds(plumbing);
    return false;
  }
  std::vector<std::string> words = plan.argv;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::vector<std::string> candidates = candidatePaths(program, plan.searchPath);
  ChildSteps steps{{}, argv.data(), &plumbing, &plan, execErrorWrite};
  for (const std::string& candidate : candidates) steps.paths.push_back(candidate.c_str());
  const pid_t pid = fork();
  if (pid == 0) runChild(steps);
  const int forkError = errno;
  closeChildsEnds(plumbing);
  close(execErrorWrite);
  if (pid < 0) {
    problem = "cannot fork for " + program + ": " + std::strerror(forkError);
    close(execErrorRead);
    closeOurEnds(plumbing);
    return false;
  }
  const int error = execError(execErrorRead);
  close(execErrorRead);
  child = {pid, plumbing.ourEnd[0], plumbing.ourEnd[1], plumbing.ourEnd[2]};
  if (error == 0) return true;
  problem = "cannot run " + program + ": " + std::strerror(error);
  errno = error;
  return false;
}

bool startChildOrNone(const ChildPlan& plan, StartedChild& child, std::string& problem) {
  if (startChild(plan, child, problem)) return true;
  if (child.pid > 0) {
    const int error = errno;
    while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    problem = "cannot start " + (plan.program.empty() ? plan.argv.front() : plan.program) + ": " +
              std::strerror(error);
    errno = error;
  }
  closeChildEnds(child);
  child.pid = -1;
  return false;
}

void closeChildEnds(StartedChild& child) {
  if (child.stdinFd >= 0 && child.stdinFd != child.stdoutFd) close(child.stdinFd);
  for (int fd : {child.stdoutFd, child.stderrFd}) {
    if (fd >= 0) close(fd);
  }
  child.stdinFd = child.stdoutFd = child.stderrFd = -1;
}

bool ExitStatus::operator==(const ExitStatus& other) const {
  if (exited != other.exited) return false;
  return exited ? code == other.code : signal == other.signal;
}

ExitStatus exitedWith(int code) {
  ExitStatus status;
  status.exited = true;
  status.code = code;
  return status;
}

ExitStatus killedBy(int signal) {
  ExitStatus status;
  status.signal = signal;
  return status;
}

ExitStatus exitStatusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? exitedWith(WEXITSTATUS(waitStatus)) : killedBy(WTERMSIG(waitStatus));
}

std::string describe(const ExitStatus& status) {
  if (status.exited) return "exited with status " + std::to_string(status.code);
  return "killed by signal " + std::to_string(status.signal) + " (" + strsignal(status.signal) + ")";
}

}  // namespace upecho::harness
