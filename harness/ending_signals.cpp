/*
 * Ends the process in order on SIGINT, SIGTERM or SIGHUP: a detached thread waits for one, runs
 * the caller's steps before and after stopping the process tree, then exits. Call
 * blockEndingSignals before starting other threads, which inherit the mask; a thread with these
 * signals unblocked could take one in place of sigwait.
 */
#include "ending_signals.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "process_tree.h"

namespace upecho::harness {
namespace {

constexpr Nanos kStopGrace = 2 * kNanosPerSecond;

void stopOnSignal(const EndingSignalSteps& steps) {
  const sigset_t signals = endingSignals();
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  const std::string name = endingSignalName(signal);
  if (steps.atOnce) steps.atOnce(name);
  stopProcessTree(-1, kStopGrace);
  if (steps.afterStop) steps.afterStop(name);
  // SIGINT is 2, giving status 130. _exit runs no atexit handlers or static destructors.
  _exit(128 + signal);
}

}  // namespace

sigset_t endingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  return signals;
}

const char* endingSignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
  }
}

int endingSignalNumber(const std::string& name) {
  if (name == "SIGINT") return SIGINT;
  if (name == "SIGTERM") return SIGTERM;
  return SIGHUP;
}

void blockEndingSignals() {
  const sigset_t signals = endingSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void stopTreeOnEndingSignal(EndingSignalSteps steps) { std::thread(stopOnSignal, std::move(steps)).detach(); }

}  // namespace upecho::harness
