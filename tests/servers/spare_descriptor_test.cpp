// Both servers keep a spare descriptor to turn a connection away with when
// none is left. A server that cannot have one at start would later be left
// with a pending connection it can neither take nor refuse, and would spin on
// it: it must refuse to start instead.
#include <string>

#include "server_fixture.h"

namespace upecho::test {
namespace {

class NoRoomForTheSpare : public testing::TestWithParam<ServerProgram> {};

TEST_P(NoRoomForTheSpare, FailsAtStartWithoutTheBanner) {
  ProcessOptions options;
  // Standard streams and the listening socket take all four.
  options.fileLimit = 4;
  Process server(GetParam().path, {"127.0.0.1", std::to_string(freeLoopbackPort())}, options);
  EXPECT_EQ(server.waitForExit(), exitedWith(1));
  EXPECT_EQ(server.stderrText(), "error in reserving a spare descriptor: Too many open files\n");
  EXPECT_EQ(server.stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(, NoRoomForTheSpare, testing::ValuesIn(allServers()), programName);

}  // namespace
}  // namespace upecho::test
