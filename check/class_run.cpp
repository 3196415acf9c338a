#include "class_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "child_start.h"
#include "class_placeholders.h"
#include "ending_signals.h"
#include "loopback_port.h"
#include "process_tree.h"

namespace upecho::check {
namespace {

using harness::kNanosPerMilli;
using harness::kNanosPerSecond;
using harness::monotonicNow;
using harness::Nanos;

// A run told to stop has this long to stop its server and write its report.
constexpr Nanos kStopPatience = 20 * kNanosPerSecond;
// Beyond it, what it wrote so far is read for this long after SIGKILL.
constexpr Nanos kLastRead = 2 * kNanosPerSecond;
// A report larger than this is no report of ours.
constexpr std::size_t kOutputCap = 16u << 20;
// Another program can take a picked port before the student's server binds it.
constexpr int kPortTries = 3;
constexpr int kPickTries = 20;

// What every worker and the signal's thread share.
struct ClassState {
  std::mutex lock;
  std::set<pid_t> running;       // the students' checks under way
  std::set<uint16_t> ports;      // their ports
  std::string interruption;      // the signal's name once one came
  std::size_t next = 0;          // the next student to start
};

// One class per run; its signal's thread outlives the run's workers.
ClassState classState;

void watchSignals(ClassState& state) {
  const sigset_t signals = harness::endingSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.interruption.empty()) state.interruption = harness::endingSignalName(signal);
    // Each stops its own server and writes what it did.
    for (pid_t pid : state.running) kill(pid, SIGTERM);
  }
}

uint16_t pickPort(ClassState& state, const sockaddr_in& endpoint) {
  std::lock_guard<std::mutex> hold(state.lock);
  for (int attempt = 0; attempt < kPickTries; ++attempt) {
    const uint16_t port = harness::freePortOn(endpoint);
    if (port != 0 && state.ports.insert(port).second) return port;
  }
  return 0;
}

void releasePort(ClassState& state, uint16_t port) {
  std::lock_guard<std::mutex> hold(state.lock);
  state.ports.erase(port);
  harness::letPortGo(port);
}

// Starts echo_check itself in the student's folder, its output and errors
// on pipes of ours; false with `problem` set if it could not.
bool startCheck(const std::vector<std::string>& words, int directory, harness::StartedChild& check,
                std::string& problem) {
  harness::ChildPlan plan;
  plan.program = "/proc/self/exe";
  plan.argv = words;
  plan.streams[0].to = harness::StreamTo::Null;
  plan.directoryFd = directory;
  return harness::startChildOrNone(plan, check, problem);
}

// Reads both pipes to their ends. At the time limit the check is told to
// stop (SIGTERM), and killed if it has not ended kStopPatience later.
void collect(pid_t pid, int output, int errors, Nanos limitAt, StudentRun& run) {
  pollfd pipes[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
  std::string* texts[2] = {&run.document, &run.errors};
  Nanos deadline = limitAt;
  int stage = 0;  // 0 running, 1 told to stop, 2 killed
  char buffer[65536];
  while (pipes[0].fd >= 0 || pipes[1].fd >= 0) {
    const Nanos left = deadline - monotonicNow();
    if (left <= 0) {
      if (stage == 2) break;
      if (stage == 0) run.limitReached = true;
      // Killed, it could not stop its server: that goes with it.
      if (stage == 1) {
        for (pid_t descendant : harness::descendantsOf(pid)) kill(descendant, SIGKILL);
      }
      kill(pid, stage == 0 ? SIGTERM : SIGKILL);
      deadline = monotonicNow() + (stage == 0 ? kStopPatience : kLastRead);
      ++stage;
      continue;
    }
    const int ready = poll(pipes, 2, static_cast<int>(left / kNanosPerMilli) + 1);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (pipes[i].fd < 0 || pipes[i].revents == 0) continue;
      const ssize_t count = read(pipes[i].fd, buffer, sizeof buffer);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) {
        pipes[i].fd = -1;
        continue;
      }
      if (texts[i]->size() < kOutputCap) texts[i]->append(buffer, static_cast<std::size_t>(count));
    }
  }
  if (stage < 2 && waitpid(pid, &run.waitStatus, WNOHANG) == 0) {
    // Its pipes closed but it runs on: not for long.
    const Nanos until = monotonicNow() + kStopPatience;
    while (waitpid(pid, &run.waitStatus, WNOHANG) == 0) {
      if (monotonicNow() >= until) {
        kill(pid, SIGKILL);
        break;
      }
      usleep(20 * 1000);
    }
  }
  while (waitpid(pid, &run.waitStatus, 0) < 0 && errno == EINTR) {
  }
}

// One check of one student on one port.
void checkOnce(ClassState& state, const ClassRunSettings& settings, StudentRun& run) {
  std::vector<std::string> words{"echo_check"};
  words.insert(words.end(), settings.options.begin(), settings.options.end());
  const std::string port = std::to_string(run.port);
  words.insert(words.end(), {"--json", settings.address, port, "--"});
  run.command = withPlaceholders(run.student->command, settings.address, port);
  words.insert(words.end(), run.command.begin(), run.command.end());
  const Nanos start = monotonicNow();
  harness::StartedChild check;
  std::string problem;
  bool started = false;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    // None starts once the class is interrupted.
    if (!state.interruption.empty()) return;
    started = startCheck(words, run.student->directory, check, problem);
    if (started) state.running.insert(check.pid);
  }
  if (!started) {
    run.errors = "cannot start echo_check for this student: " + problem;
    return;
  }
  run.ran = true;
  collect(check.pid, check.stdoutFd, check.stderrFd, start + settings.limit, run);
  harness::closeChildEnds(check);
  {
    std::lock_guard<std::mutex> hold(state.lock);
    state.running.erase(check.pid);
    run.interruption = state.interruption;
  }
  run.seconds = static_cast<double>(monotonicNow() - start) / kNanosPerSecond;
}

bool interrupted(ClassState& state) {
  std::lock_guard<std::mutex> hold(state.lock);
  return !state.interruption.empty();
}

void checkStudent(ClassState& state, const ClassRunSettings& settings, StudentRun& run) {
  if (!run.student->problem.empty()) return;
  for (int attempt = 0; attempt < kPortTries && !interrupted(state); ++attempt) {
    const Student* student = run.student;
    run = StudentRun();
    run.student = student;
    run.port = pickPort(state, settings.endpoint);
    if (run.port == 0) {
      run.errors = std::string("cannot find a free port on ") + settings.address + ": " + std::strerror(errno);
      return;
    }
    checkOnce(state, settings, run);
    releasePort(state, run.port);
    const bool busy = run.document.find("\"unchecked\": \"port busy\"") != std::string::npos;
    if (!busy || run.limitReached || !run.interruption.empty()) return;
  }
}

}  // namespace

std::string interruptionSoFar() {
  std::lock_guard<std::mutex> hold(classState.lock);
  return classState.interruption;
}

std::string runStudents(const std::vector<Student>& students, const ClassRunSettings& settings,
                        const std::function<void(StudentRun&)>& finished) {
  ClassState& state = classState;
  std::thread(watchSignals, std::ref(state)).detach();
  std::mutex finishing;
  auto work = [&] {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard<std::mutex> hold(state.lock);
        if (state.next >= students.size()) return;
        index = state.next++;
      }
      StudentRun run;
      run.student = &students[index];
      if (!interrupted(state)) checkStudent(state, settings, run);
      std::lock_guard<std::mutex> hold(finishing);
      finished(run);
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < settings.jobs; ++i) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.interruption;
}

}  // namespace upecho::check
