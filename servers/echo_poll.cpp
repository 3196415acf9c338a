// echo_poll: the readiness loop on a fixed table of poll slots.
#include "poll_wait.h"
#include "readiness_loop.h"

int main(int argc, char* argv[]) { return upecho::runReadinessServer(argc, argv, upecho::kPollWait); }
