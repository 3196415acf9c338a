// echo_uring: asks io_uring to accept, receive and send, and waits for the
// completions, so that one system call serves a whole turn of connections.
#include "uring_server.h"

int main(int argc, char* argv[]) { return upecho::runUringServer(argc, argv, upecho::RingSettings{}); }
