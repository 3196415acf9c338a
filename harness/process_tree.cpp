/*
 * Finds the processes below this one from a single pass over /proc, then ends them with SIGTERM, a
 * grace period and SIGKILL. Reaping doubles as the test for being done: orphans are handed to this
 * process once becomeSubreaper has run, so that call must come before the tree is started. One
 * TreeStop is passed through the waits and picks up the leader's status on the way.
 */
#include "process_tree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "proc_watch.h"

namespace upecho::harness {
namespace {

// Parent of `pid` from /proc/PID/stat (the field after the state, past the
// name in parentheses, which may hold anything); -1 if it cannot be read.
pid_t parentOf(pid_t pid) {
  const std::string stat = statLine(pid);
  // The last ')' ends the name even if the name holds one itself. The parent starts 4 characters
  // on, past ") S ": "42 (a) b) S 7" gives 7.
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + nameEnd + 4, nullptr, 10));
}

std::multimap<pid_t, pid_t> childrenByParent() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const pid_t parent = parentOf(static_cast<pid_t>(pid));
    if (parent > 0) children.emplace(parent, static_cast<pid_t>(pid));
  }
  closedir(proc);
  return children;
}

void signalAll(const std::vector<pid_t>& pids, int signal) {
  for (pid_t pid : pids) kill(pid, signal);
}

// Reaps whatever child has ended, keeping the leader's status.
void reapEnded(pid_t leader, TreeStop& stop) {
  int status = 0;
  pid_t reaped;
  // waitpid(-1) takes the status of any child, so other code in this process waiting for a child
  // of its own would lose it. The loop ends on 0 (children left, none ended) or on ECHILD.
  while ((reaped = waitpid(-1, &status, WNOHANG)) > 0 || (reaped < 0 && errno == EINTR)) {
    if (reaped == leader) {
      stop.leaderReaped = true;
      stop.leaderStatus = status;
    }
  }
}

bool anyChildLeft() {
  // P_ALL with WNOWAIT: looks without reaping; ECHILD once none is left.
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Waits until every descendant is gone and reaped, or `deadline`.
bool awaitTreeGone(pid_t leader, Nanos deadline, TreeStop& stop) {
  for (;;) {
    reapEnded(leader, stop);
    if (!anyChildLeft()) return true;
    if (monotonicNow() >= deadline) return false;
    usleep(10 * 1000);
  }
}

}  // namespace

bool becomeSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<pid_t> descendantsOf(pid_t root) {
  const std::multimap<pid_t, pid_t> children = childrenByParent();
  std::vector<pid_t> found;
  std::vector<pid_t> toVisit{root};
  while (!toVisit.empty()) {
    const pid_t parent = toVisit.back();
    toVisit.pop_back();
    const auto range = children.equal_range(parent);
    for (auto it = range.first; it != range.second; ++it) {
      // /proc is read while processes come and go, so the parent links need not form a clean tree.
      // This check keeps a pid from being visited twice and the walk from going round forever.
      if (std::find(found.begin(), found.end(), it->second) != found.end()) continue;
      found.push_back(it->second);
      toVisit.push_back(it->second);
    }
  }
  return found;
}

std::string pidList(const std::vector<pid_t>& pids) {
  std::string text;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += i + 1 == pids.size() ? " and " : ", ";
    text += std::to_string(pids[i]);
  }
  return text;
}

TreeStop stopProcessTree(pid_t leader, Nanos grace) {
  TreeStop stop;
  reapEnded(leader, stop);
  std::vector<pid_t> running;
  for (pid_t pid : descendantsOf(getpid())) {
    // A zombie has ended already: it only waits to be reaped.
    const char state = processState(pid);
    if (state != 'Z' && state != '?') running.push_back(pid);
  }
  // Without the check, a leader of 0 would make this kill(0), which signals our own process group.
  if (leader > 0) kill(-leader, SIGTERM);
  signalAll(running, SIGTERM);
  stop.stopped = static_cast<int>(running.size());
  if (awaitTreeGone(leader, monotonicNow() + grace, stop)) return stop;
  // Listed afresh, since processes may have ended or been forked during the grace period.
  const std::vector<pid_t> left = descendantsOf(getpid());
  stop.killed = static_cast<int>(left.size());
  if (leader > 0) kill(-leader, SIGKILL);
  signalAll(left, SIGKILL);
  stop.allReaped = awaitTreeGone(leader, monotonicNow() + grace, stop);
  return stop;
}

}  // namespace upecho::harness
