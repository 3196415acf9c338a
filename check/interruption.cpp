#include "interruption.h"

#include <unistd.h>

#include "ending_signals.h"

namespace upecho::check {

void watchForEndingSignals(RunInProgress& run) {
  harness::EndingSignalSteps steps;
  steps.atOnce = [&run](const std::string&) {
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

}  // namespace upecho::check
