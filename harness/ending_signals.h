// SIGINT, SIGTERM and SIGHUP for a tool that starts processes: they end the
// tool at any point, but only after every process it started is stopped.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

namespace upecho::harness {

// The three, for a thread that waits for them itself with sigwait.
sigset_t endingSignals();

// "SIGINT", "SIGTERM" or "SIGHUP" for one of them.
const char* endingSignalName(int signal);

// The number of one of them from that name.
int endingSignalNumber(const std::string& name);

// Blocks the three signals in this thread, and so in every thread made
// after; call first. A child started with an empty signal mask gets them.
void blockEndingSignals();

// What to do when one of them comes, with the signal's name ("SIGINT"):
// `atOnce` first, then this process's whole tree of children is stopped
// (see process_tree.h), then `afterStop`; then the process exits with 128 +
// the signal. Either may be empty.
struct EndingSignalSteps {
  std::function<void(const std::string& name)> atOnce;
  std::function<void(const std::string& name)> afterStop;
};

// Starts the thread that waits for one of them and takes those steps.
void stopTreeOnEndingSignal(EndingSignalSteps steps);

}  // namespace upecho::harness
