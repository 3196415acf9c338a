// echo_uring for the tests with a handful of receive buffers, so that a
// few clients are enough to find them all in use.
#include "uring_server.h"

int main(int argc, char* argv[]) {
  upecho::RingSettings settings;
  settings.receiveBuffers = 8;
  return upecho::runUringServer(argc, argv, settings);
}
