/*
 * Two callbacks record an ending signal in the shared RunInProgress and write its reports; the
 * run's side then reads that state under the same lock.
 */
#include "interruption.h"

#include <signal.h>
#include <unistd.h>

#include "ending_signals.h"

namespace upecho::check {

void watchForEndingSignals(RunInProgress& run) {
  harness::EndingSignalSteps steps;
  steps.atOnce = [&run](const std::string& name) {
    run.signalled = harness::endingSignalNumber(name);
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
  // afterStop needs this lock for the reports, so parking with it held would block them.
  held.unlock();
  for (;;) pause();
}

int signalSoFar(const RunInProgress& run) {
  if (const int signal = run.signalled.load()) return signal;
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  // Of several still pending, SIGINT comes before SIGTERM, then SIGHUP.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, signal) == 1) return signal;
  }
  return 0;
}

}  // namespace upecho::check
