// SIGINT, SIGTERM and SIGHUP end a run of echo_check at any point: every
// process the command started is stopped, and the reports are written with
// what was done so far, then echo_check exits with 128 + the signal.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace upecho::check {

struct RunInProgress {
  // Held while the run changes what the reports would say, and while a
  // report is written.
  std::mutex lock;
  // Writes the reports of what was done, with `reason` ("interrupted by
  // SIGINT") as the run's end; set once there is something to report.
  std::function<void(const std::string& reason)> writeReports;
};

// Blocks the three signals in this thread, and so in every thread made
// after; call first. A child started with an empty signal mask gets them.
void blockEndingSignals();

// Starts the thread that waits for one of them and then ends the run.
void watchForEndingSignals(RunInProgress& run);

}  // namespace upecho::check
