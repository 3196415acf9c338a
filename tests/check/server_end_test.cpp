// How echo_check tells the end of a server it started: a port that refuses
// connections while the process lingers is waited out and told as the
// process's end; a process that lives on without accepting is not alive.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "check_run.h"
#include "checks.h"

namespace upecho::test {
namespace {

struct EndCase {
  std::string name;
  std::string server;  // in tests/check/servers
  // Case and the start of its detail (a closing quote ends it); "PORT"
  // stands for the port checked.
  std::vector<std::pair<std::string, std::string>> failed;
};

void PrintTo(const EndCase& end, std::ostream* out) { *out << end.name; }

std::string withPort(std::string text, uint16_t port) {
  const std::size_t at = text.find("PORT");
  if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
  return text;
}

class ServerEnds : public testing::TestWithParam<EndCase> {};

TEST_P(ServerEnds, AreToldAsTheProcessEnded) {
  const EndCase& end = GetParam();
  CheckRun run = checkStarted({"--json", "--timeout", "10", "--only", "reset,halfclose,alive"}, standIn(end.server));
  EXPECT_EQ(run.status, exitedWith(1)) << run.out << run.err;
  for (const auto& [name, detail] : end.failed) {
    EXPECT_NE(run.out.find(verdictOpening(name, false) + withPort(detail, run.port)), std::string::npos)
        << name << ": " << detail << "\n" << run.out;
  }
  EXPECT_NE(run.out.find(", \"failed\": 3}\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    , ServerEnds,
    testing::Values(
        // Its listener closed 3 s before it exits: refused, but not yet ended.
        EndCase{"LingeringAfterItsListenerClosed", "ends_slowly_on_reset.py",
                {{"reset", "after "},
                 {"halfclose", "server gone: it exited with status 1\""},
                 {"alive", "exited with status 1 during 'reset'\""}}},
        EndCase{"RunningOnWithoutAListener", "closes_listener_on_reset.py",
                {{"reset", "after "},
                 {"halfclose", "server gone: 127.0.0.1:PORT refuses connections, though its process still runs "
                               "after 5 s\""},
                 {"alive", "its process still runs, but it refuses connections\""}}}),
    caseName<EndCase>);

}  // namespace
}  // namespace upecho::test
