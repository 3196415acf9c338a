// The processes a tool started, however they went on: this process made the
// reaper of every orphan among its descendants (a child subreaper), the tree
// found through /proc, and every process of it stopped at the end, each wait
// with a deadline.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "clock.h"

namespace upecho::harness {

// Makes this process the one that orphans among its descendants are given
// to (PR_SET_CHILD_SUBREAPER), so that a daemonising child stays in its tree.
// False with errno set if the kernel refuses.
bool becomeSubreaper();

// Every living process whose parent, or parent's parent and so on, is
// `root`, in the order found; not `root` itself. Zombies not yet reaped count.
std::vector<pid_t> descendantsOf(pid_t root);

// `pids` as "123, 456 and 789".
std::string pidList(const std::vector<pid_t>& pids);

// How a stop of this process's whole tree went.
struct TreeStop {
  int stopped = 0;          // processes that still ran and were sent a signal
  int killed = 0;           // of them, those that needed SIGKILL after the grace period
  bool leaderReaped = false;
  int leaderStatus = 0;     // its wait status, if reaped here
  bool allReaped = true;    // false if a child was still not reaped at `deadline`
};

// Sends SIGTERM to every descendant of this process (and to the process
// group of `leader`, for what left the tree by a double fork before we were
// its reaper), then SIGKILL to those still there after `grace`, and reaps
// every child, waiting no longer than `grace` twice over. `leader`'s wait
// status is kept in the result if it is reaped here.
TreeStop stopProcessTree(pid_t leader, Nanos grace);

}  // namespace upecho::harness
