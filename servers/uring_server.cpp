#include "uring_server.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "echo_step.h"
#include "endpoint.h"
#include "server_output.h"
#include "server_start.h"
#include "standard_streams.h"
#include "uring_loop.h"

namespace upecho {
namespace {

// The cores this process may run on: more workers than that only take turns.
int usableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return CPU_COUNT(&cores);
}

// A count of 1 to `most`, in plain decimal digits.
bool readWorkerCount(const char* text, int most, int& workers) {
  if (*text == '\0' || std::strlen(text) > 4 || std::strspn(text, "0123456789") != std::strlen(text)) return false;
  workers = std::atoi(text);
  return workers >= 1 && workers <= most;
}

// Takes "--workers N" off the front of the command line, leaving the address
// and port where startListening looks for them. False once a bad count has
// been reported.
bool takeWorkerCount(int& argc, char**& argv, int& workers) {
  if (argc < 2 || std::strcmp(argv[1], "--workers") != 0) return true;
  if (argc < 3) return true;  // the count of arguments is wrong, as startListening says
  const int most = usableCores();
  if (!readWorkerCount(argv[2], most, workers)) {
    std::fprintf(stderr, "echo_uring: invalid worker count \"%s\": expected a number from 1 to %d, the cores it may run on\n",
                 argv[2], most);
    return false;
  }
  argv[2] = argv[0];
  argv += 2;
  argc -= 2;
  return true;
}

// The workers' listeners share their port with SO_REUSEPORT, which would as
// well let them join another server's that was bound so: a plain bind, let
// go at once, first makes sure the port is free, as one worker's is.
bool portIsFree(int argc, char* argv[]) {
  sockaddr_in address{};
  std::string problem;
  // A bad command line is startListening's to report.
  if (argc != 3 || !parseEndpoint(argv[1], argv[2], address, problem)) return true;
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;
  const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!bound) std::perror("error in bind socket with ip and port");
  close(probe);
  return bound;
}

// A worker's loop has ended, which only a failure ends, reported already:
// so does the server, with its status, whatever the other workers do.
[[noreturn]] void endServer(int status) {
  flushOutput();
  std::_Exit(status & 0xff);
}

// A worker thread: its ring is made here, as a ring that only one thread
// submits to is bound to the thread that makes it. Says whether it was made,
// then waits for the banner before serving.
void runWorker(UringServer& server, const RingSettings& settings, std::promise<bool>& madeRing,
               std::shared_future<void> bannerShown) {
  const bool made = setUpRing(server.ring, settings, kReadSize);
  madeRing.set_value(made);
  if (!made) return;
  bannerShown.wait();
  endServer(runUringLoop(server));
}

// Several workers, each a loop of its own on a listener of its own, all on
// the same port. The first is the main thread's; the others' rings are made
// one after the other, so that a failure is reported once.
int runWorkers(int argc, char* argv[], const RingSettings& settings, int count) {
  if (!portIsFree(argc, argv)) return 1;
  // They live as long as the process.
  auto* servers = new UringServer[static_cast<std::size_t>(count)];
  auto* madeRings = new std::promise<bool>[static_cast<std::size_t>(count)];
  for (int worker = 0; worker < count; ++worker) {
    if (!startListening(argc, argv, servers[worker].context.listener, true)) return 1;
    servers[worker].sharesDescriptors = true;
  }
  if (!setUpRing(servers[0].ring, settings, kReadSize)) return 1;
  std::promise<void> banner;
  std::shared_future<void> bannerShown = banner.get_future().share();
  for (int worker = 1; worker < count; ++worker) {
    std::future<bool> made = madeRings[worker].get_future();
    std::thread(runWorker, std::ref(servers[worker]), std::cref(settings), std::ref(madeRings[worker]), bannerShown)
        .detach();
    // The others wait for a banner that never comes.
    if (!made.get()) std::_Exit(1);
  }
  printBanner();
  banner.set_value();
  endServer(runUringLoop(servers[0]));
}

}  // namespace

int runUringServer(int argc, char* argv[], const RingSettings& settings) {
  reopenClosedStandardStreams();
  int workers = 1;
  if (!takeWorkerCount(argc, argv, workers)) return 1;
  if (workers > 1) return runWorkers(argc, argv, settings, workers);
  // Static: it lives as long as the process.
  static UringServer server;
  if (!startListening(argc, argv, server.context.listener)) return 1;
  if (!setUpRing(server.ring, settings, kReadSize)) return 1;
  printBanner();
  return runUringLoop(server);
}

}  // namespace upecho
