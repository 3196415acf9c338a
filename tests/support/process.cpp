#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

#include "proc_watch.h"

namespace upecho::harness {

void PrintTo(const ExitStatus& status, std::ostream* out) { *out << describe(status); }

}  // namespace upecho::harness

namespace upecho::test {

namespace {

using Clock = std::chrono::steady_clock;

// Once the child has ended its pipes normally reach end of file at once; only
// a grandchild that inherited them keeps them open, and is not waited for long.
constexpr milliseconds kDrainAfterExit{5000};

// The harness's plan for the child that `options` ask for.
harness::ChildPlan planFor(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
  harness::ChildPlan plan;
  plan.argv.push_back(program);
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  for (int stream : options.closedStreams) {
    if (stream >= 0 && stream < 3) plan.streams[stream].to = harness::StreamTo::Closed;
  }
  if (options.stdoutTo >= 0) plan.streams[1] = {harness::StreamTo::Descriptor, options.stdoutTo};
  if (options.stderrTo >= 0) plan.streams[2] = {harness::StreamTo::Descriptor, options.stderrTo};
  plan.onTerminal = options.onTerminal;
  plan.fileLimit = options.fileLimit;
  return plan;
}

bool isClosed(const ProcessOptions& options, int stream) {
  const std::vector<int>& closed = options.closedStreams;
  return std::find(closed.begin(), closed.end(), stream) != closed.end();
}

void setNonBlocking(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  bool onTerminal = false;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int stopDrain[2] = {-1, -1};  // a byte written here ends the drain thread
  std::optional<ExitStatus> status;  // once reaped
  bool lostChild = false;

  // Shared with the drain thread.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string stdoutText;
  std::string stderrText;
  bool stdoutEnded = true;
  bool stderrEnded = true;

  std::thread drainer;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();  // kills the child if it still runs, reaps it, stops the drain

  void start(const std::string& program, const std::vector<std::string>& args,
             const ProcessOptions& options);
  void drain();
  bool readChunk(int fd, std::string& text, bool& ended);
  bool reap(int flags);
  bool unreaped() const;
  bool reapBy(Clock::time_point deadline);
  bool waitUntil(milliseconds timeout, const std::function<bool()>& done) const;
  // `output` and `ended` are members above, read under the mutex.
  bool waitForText(const std::string& output, const bool& ended, const std::string& text,
                   milliseconds timeout) const;
};

void Process::Impl::start(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  onTerminal = options.onTerminal;
  if (options.stdoutTo >= 0 && (options.onTerminal || isClosed(options, 1))) {
    ADD_FAILURE() << "stdoutTo goes with neither onTerminal nor a closed standard output";
    return;
  }
  if (options.stderrTo >= 0 && (options.onTerminal || isClosed(options, 2))) {
    ADD_FAILURE() << "stderrTo goes with neither onTerminal nor a closed standard error";
    return;
  }
  harness::StartedChild child;
  std::string problem;
  // A program that cannot be run still leaves a child, ended with status 127.
  if (!harness::startChild(planFor(program, args, options), child, problem)) ADD_FAILURE() << problem;
  pid = child.pid;
  stdinFd = child.stdinFd;
  stdoutFd = child.stdoutFd;
  stderrFd = child.stderrFd;
  if (pid < 0) return;
  for (int fd : {stdinFd, stdoutFd, stderrFd}) setNonBlocking(fd);
  if (pipe2(stopDrain, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe to stop the output drain: " << std::strerror(errno);
    return;  // the output is then not collected; the child is still reaped
  }
  stdoutEnded = stdoutFd < 0;
  stderrEnded = stderrFd < 0;
  drainer = std::thread([this] { drain(); });
}

// Returns false once the stream has ended; a terminal whose other side is
// closed by all processes reports EIO, which is its end.
bool Process::Impl::readChunk(int fd, std::string& text, bool& ended) {
  char buffer[65536];
  const ssize_t length = read(fd, buffer, sizeof buffer);
  if (length < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  std::lock_guard<std::mutex> lock(mutex);
  if (length > 0) {
    text.append(buffer, static_cast<std::size_t>(length));
  } else {
    ended = true;
  }
  changed.notify_all();
  return length > 0;
}

void Process::Impl::drain() {
  pollfd watched[3] = {{stdoutFd, POLLIN, 0}, {stderrFd, POLLIN, 0}, {stopDrain[0], POLLIN, 0}};
  while (watched[0].fd >= 0 || watched[1].fd >= 0) {
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[2].revents != 0) break;
    if (watched[0].revents != 0 && !readChunk(stdoutFd, stdoutText, stdoutEnded)) watched[0].fd = -1;
    if (watched[1].revents != 0 && !readChunk(stderrFd, stderrText, stderrEnded)) watched[1].fd = -1;
  }
  std::lock_guard<std::mutex> lock(mutex);
  stdoutEnded = true;
  stderrEnded = true;
  changed.notify_all();
}

bool Process::Impl::reap(int flags) {
  if (status || lostChild || pid <= 0) return true;
  int raw = 0;
  pid_t result;
  do {
    result = waitpid(pid, &raw, flags);
  } while (result < 0 && errno == EINTR);
  if (result == pid) {
    status = harness::exitStatusOf(raw);
    return true;
  }
  if (result < 0) {
    lostChild = true;
    ADD_FAILURE() << "lost child " << pid << ": " << std::strerror(errno);
    return true;
  }
  return false;
}

bool Process::Impl::reapBy(Clock::time_point deadline) {
  milliseconds pause{1};
  while (!reap(WNOHANG)) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds{20});
  }
  return true;
}

bool Process::Impl::waitUntil(milliseconds timeout, const std::function<bool()>& done) const {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, done);
}

// Each look searches only what is new since the last one (plus the overlap a
// match may straddle): a server copying megabytes must not make waiting quadratic.
bool Process::Impl::waitForText(const std::string& output, const bool& ended, const std::string& text,
                                milliseconds timeout) const {
  std::size_t from = 0;
  bool found = false;
  waitUntil(timeout, [&] {
    found = output.find(text, from) != std::string::npos;
    if (!found && output.size() >= text.size()) from = output.size() - text.size() + 1;
    return found || ended;
  });
  return found;
}

Process::Impl::~Impl() {
  if (pid > 0 && !reap(WNOHANG)) {
    kill(pid, SIGKILL);
    reap(0);
  }
  if (drainer.joinable()) {
    const char stop = 1;
    ssize_t ignored = write(stopDrain[1], &stop, 1);
    static_cast<void>(ignored);
    drainer.join();
  }
  // On a terminal stdin and stdout are the same descriptor.
  if (stdinFd >= 0 && stdinFd != stdoutFd) close(stdinFd);
  for (int fd : {stdoutFd, stderrFd, stopDrain[0], stopDrain[1]}) {
    if (fd >= 0) close(fd);
  }
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const ProcessOptions& options)
    : impl_(std::make_unique<Impl>()) {
  // A write to a child that has gone must fail with EPIPE, not kill the test.
  static const bool sigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  static_cast<void>(sigpipeIgnored);
  impl_->start(program, args, options);
}

// Out of line, where Impl is complete.
Process::~Process() = default;
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;

pid_t Process::pid() const { return impl_->pid; }

void Process::writeStdin(const std::string& bytes) {
  if (impl_->stdinFd < 0) return;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t length = write(impl_->stdinFd, bytes.data() + written, bytes.size() - written);
    if (length >= 0) {
      written += static_cast<std::size_t>(length);
    } else if (errno == EAGAIN) {
      pollfd writable{impl_->stdinFd, POLLOUT, 0};
      if (poll(&writable, 1, static_cast<int>(kPatience.count())) == 0) {
        ADD_FAILURE() << "the child has not read its input for " << kPatience.count() << " ms";
        return;
      }
    } else if (errno != EINTR) {
      return;  // the child no longer reads: it has closed its input or ended
    }
  }
}

void Process::closeStdin() {
  if (impl_->stdinFd < 0) return;
  if (impl_->onTerminal) {
    termios settings{};
    if (tcgetattr(impl_->stdinFd, &settings) == 0) {
      writeStdin(std::string(1, static_cast<char>(settings.c_cc[VEOF])));
    }
    return;
  }
  close(impl_->stdinFd);
  impl_->stdinFd = -1;
}

std::string Process::stdoutText() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stdoutText;
}

std::string Process::stderrText() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stderrText;
}

bool Process::waitForStdout(const std::string& text, milliseconds timeout) const {
  return impl_->waitForText(impl_->stdoutText, impl_->stdoutEnded, text, timeout);
}

bool Process::waitForStderr(const std::string& text, milliseconds timeout) const {
  return impl_->waitForText(impl_->stderrText, impl_->stderrEnded, text, timeout);
}

bool Process::waitForStdoutSize(std::size_t bytes, milliseconds timeout) const {
  const Impl& impl = *impl_;
  impl.waitUntil(timeout, [&] { return impl.stdoutEnded || impl.stdoutText.size() >= bytes; });
  return stdoutText().size() >= bytes;
}

std::optional<ExitStatus> Process::waitForExit(milliseconds timeout) {
  if (!impl_->reapBy(Clock::now() + timeout)) return std::nullopt;
  const Impl& impl = *impl_;
  impl.waitUntil(kDrainAfterExit, [&] { return impl.stdoutEnded && impl.stderrEnded; });
  return impl_->status;
}

bool Process::running() { return !impl_->reap(WNOHANG); }

void Process::sendSignal(int signal) const {
  if (impl_->unreaped()) kill(impl_->pid, signal);
}

// Once reaped, the number may already belong to another process.
bool Process::Impl::unreaped() const { return pid > 0 && !status && !lostChild; }

int Process::openDescriptors() const {
  return impl_->unreaped() ? harness::openDescriptorCount(impl_->pid) : -1;
}

long Process::residentKib() const { return impl_->unreaped() ? harness::residentKib(impl_->pid) : -1; }

char Process::state() const { return impl_->unreaped() ? harness::processState(impl_->pid) : '?'; }

long Process::cpuTicks() const { return impl_->unreaped() ? harness::cpuTicks(impl_->pid) : -1; }

}  // namespace upecho::test
