// echo_uring for the tests, running completions the kernel's default way,
// the set-up's last resort: whenever they come, interrupting the loop.
#include "uring_server.h"

int main(int argc, char* argv[]) {
  upecho::RingSettings settings;
  settings.setupFlagChoices = {0};
  return upecho::runUringServer(argc, argv, settings);
}
