// echo_uring for the tests with a handful of submission entries, so that a
// few clients make the loop submit in the middle of a turn.
#include "uring_server.h"

int main(int argc, char* argv[]) {
  upecho::RingSettings settings;
  settings.submissionEntries = 8;
  return upecho::runUringServer(argc, argv, settings);
}
