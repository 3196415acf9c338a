// Every server when whatever read their standard output has gone, as when it
// was piped into a program that has ended: like any program in a pipeline,
// the server ends with SIGPIPE at its next write there, the announcement of
// the next client.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "server_fixture.h"

namespace upecho::test {
namespace {

// Closes the test's ends of a pipe when the test ends, however it ends.
struct OwnedPipe {
  int readEnd = -1;
  int writeEnd = -1;
  OwnedPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      readEnd = ends[0];
      writeEnd = ends[1];
    }
  }
  ~OwnedPipe() {
    closeEnd(readEnd);
    closeEnd(writeEnd);
  }
  OwnedPipe(const OwnedPipe&) = delete;
  OwnedPipe& operator=(const OwnedPipe&) = delete;
  static void closeEnd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

using StandardOutputTest = testing::TestWithParam<ServerProgram>;

TEST_P(StandardOutputTest, EndsLikeAPipelineWhenNobodyReadsItAnyMore) {
  OwnedPipe output;
  ASSERT_GE(output.readEnd, 0) << "cannot make a pipe";
  ServerOptions options;
  options.process.stdoutTo = output.writeEnd;
  options.bannerFrom = output.readEnd;
  options.arguments = GetParam().arguments;
  Server server = startServer(GetParam().path, options);
  ASSERT_NE(server.process, nullptr) << "no banner";
  OwnedPipe::closeEnd(output.writeEnd);
  OwnedPipe::closeEnd(output.readEnd);

  Client client(server.port);
  ASSERT_TRUE(client.connected());
  std::optional<ExitStatus> status = server.process->waitForExit();
  ASSERT_TRUE(status.has_value()) << GetParam().name << " still runs";
  EXPECT_EQ(*status, killedBy(SIGPIPE));
}

INSTANTIATE_TEST_SUITE_P(, StandardOutputTest, testing::ValuesIn(allServers()), caseName<ServerProgram>);

}  // namespace
}  // namespace upecho::test
