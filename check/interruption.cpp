#include "interruption.h"

#include <signal.h>
#include <unistd.h>

#include "ending_signals.h"

namespace upecho::check {
namespace {

int numberOf(const std::string& name) {
  if (name == "SIGINT") return SIGINT;
  if (name == "SIGTERM") return SIGTERM;
  return SIGHUP;
}

}  // namespace

void watchForEndingSignals(RunInProgress& run) {
  harness::EndingSignalSteps steps;
  steps.atOnce = [&run](const std::string& name) {
    run.signalled = numberOf(name);
    std::lock_guard<std::mutex> hold(run.lock);
    run.interrupted = true;
  };
  steps.afterStop = [&run](const std::string& name) {
    std::lock_guard<std::mutex> hold(run.lock);
    if (run.writeReports) run.writeReports("interrupted by " + name);
  };
  harness::stopTreeOnEndingSignal(std::move(steps));
}

void awaitEndIfInterrupted(RunInProgress& run, std::unique_lock<std::mutex>& held) {
  if (!run.interrupted) return;
  held.unlock();
  for (;;) pause();
}

int signalSoFar(const RunInProgress& run) {
  if (const int signal = run.signalled.load()) return signal;
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, signal) == 1) return signal;
  }
  return 0;
}

const char* endingSignalName(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return "SIGHUP";
}

}  // namespace upecho::check
