// echo_uring for the tests, running completions as a kernel without
// DEFER_TASKRUN (before Linux 6.1) would have it.
#include "uring_server.h"

int main(int argc, char* argv[]) {
  upecho::RingSettings settings;
  settings.setupFlagChoices = {IORING_SETUP_COOP_TASKRUN};
  return upecho::runUringServer(argc, argv, settings);
}
