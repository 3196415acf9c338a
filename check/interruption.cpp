#include "interruption.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "process_tree.h"

namespace upecho::check {
namespace {

constexpr harness::Nanos kStopGrace = 2 * harness::kNanosPerSecond;

sigset_t endingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  return signals;
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
  }
}

void endOnSignal(RunInProgress& run) {
  const sigset_t signals = endingSignals();
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  // First the processes, at once: the cases under way then fail quickly.
  harness::stopProcessTree(-1, kStopGrace);
  std::lock_guard<std::mutex> hold(run.lock);
  const std::string reason = std::string("interrupted by ") + signalName(signal);
  if (run.writeReports) run.writeReports(reason);
  _exit(128 + signal);
}

}  // namespace

void blockEndingSignals() {
  const sigset_t signals = endingSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void watchForEndingSignals(RunInProgress& run) { std::thread(endOnSignal, std::ref(run)).detach(); }

}  // namespace upecho::check
