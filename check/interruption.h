// SIGINT, SIGTERM and SIGHUP end a run of echo_check at any point: every
// process the command started is stopped, and the reports are written with
// what was done so far, then echo_check exits with 128 + the signal.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace upecho::check {

struct RunInProgress {
  // Held while the run changes what the reports would say, and while a
  // report is written.
  std::mutex lock;
  // Set, under the lock, as soon as a signal has come: the run then adds
  // nothing more (what a case saw while its server was stopped is not its verdict).
  bool interrupted = false;
  // Writes the reports of what was done, with `reason` ("interrupted by
  // SIGINT") as the run's end; set once there is something to report.
  std::function<void(const std::string& reason)> writeReports;
  // The signal, set before the lock is taken: a run that holds the lock
  // while it writes its final reports learns of it there.
  std::atomic<int> signalled{0};
};

// Starts the thread that waits for one of them and then ends the run
// (harness::blockEndingSignals must have been called first).
void watchForEndingSignals(RunInProgress& run);

// Called with the lock held: if the run was interrupted, lets go of the lock
// and waits for the end, which the signal's thread brings.
void awaitEndIfInterrupted(RunInProgress& run, std::unique_lock<std::mutex>& held);

// The ending signal that has come or waits to be taken, 0 if none: asked
// with the lock held, once the final reports are written, so that a signal
// that came while they were being written still ends the run with 128 + it.
int signalSoFar(const RunInProgress& run);

}  // namespace upecho::check
