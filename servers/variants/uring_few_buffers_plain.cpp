// echo_uring for the tests with a handful of receive buffers, running
// completions the kernel's default way.
#include "uring_server.h"

int main(int argc, char* argv[]) {
  upecho::RingSettings settings;
  settings.receiveBuffers = 8;
  settings.setupFlagChoices = {0};
  return upecho::runUringServer(argc, argv, settings);
}
