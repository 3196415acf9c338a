// Failures inside a loop that must not be passed over: a connection the
// epoll instance will not wait for would leave its client waiting for ever,
// a listening socket that can no longer accept and a submission the kernel
// keeps refusing would make a server spin.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "borrowed_listener.h"
#include "server_fixture.h"

namespace upecho::test {
namespace {

class RefusedRegistration : public testing::Test, protected ServerRunner {
 protected:
  void SetUp() override {
    startServerFor({"echo_epoll_failing_registration", UPECHO_ECHO_EPOLL_FAILING_REGISTRATION_PATH},
                   ServerOptions{});
  }
  void TearDown() override { expectStillRunning(); }
};

// Each connection is announced, refused by the instance, then closed and
// announced as any other; its client sees the end, and the server goes on.
TEST_F(RefusedRegistration, ClosesAndAnnouncesTheConnection) {
  std::string expectedOutput = kBanner;
  std::string expectedErrors;
  for (int round = 0; round < 2; ++round) {
    Client client(port());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(waitForEndOfStream(client.fd())) << "round " << round << ": the client was left waiting";
    // The close has freed the descriptor for the next one.
    expectedOutput += peerAnnouncement(client.port()) + closeAnnouncement(firstClientFd());
    expectedErrors += "error in registering a connection: No space left on device\n";
    EXPECT_TRUE(eventually([&] { return server().stdoutText() == expectedOutput; })) << server().stdoutText();
  }
  // Its standard error is a pipe of its own, read apart from standard output.
  EXPECT_TRUE(eventually([&] { return server().stderrText() == expectedErrors; })) << server().stderrText();
}

// A server that is meant to end: no check at the end that it still runs.
class FatalFailureTest : public ServerTest {
 protected:
  void TearDown() override {}
};

// The listening socket shut down under the server, as a process that shares
// it may do: it no longer listens, and every accept fails with EINVAL. No
// later turn can mend that, so the server ends, as it does when its wait fails.
TEST_P(FatalFailureTest, EndsWhenItsListeningSocketStopsListening) {
  Client before = connectAnnounced();
  const int listener = borrowListener(server().pid(), port());
  ASSERT_GE(listener, 0) << "cannot reach the server's listening socket: " << std::strerror(errno);
  const int shut = shutdown(listener, SHUT_RD);
  close(listener);
  ASSERT_EQ(shut, 0) << std::strerror(errno);

  EXPECT_EQ(server().waitForExit(), exitedWith(255));
  EXPECT_EQ(server().stderrText(), "accept error: Invalid argument\n");
  EXPECT_EQ(server().stdoutText(), kBanner + peerAnnouncement(before.port()));
  EXPECT_TRUE(waitForEndOfStream(before.fd())) << "the client served before was left connected";
}

INSTANTIATE_TEST_SUITE_P(, FatalFailureTest, testing::ValuesIn(allServers()), caseName<ServerProgram>);

#ifdef UPECHO_ECHO_URING_FEW_ENTRIES_PATH
// A build with eight submission entries, whose submissions in the middle of
// a turn the kernel refuses: clients that arrive while the server is stopped
// all come in one turn, and their receives need more entries than there are.
TEST(RefusedSubmission, EndsTheServerAsAFailedWaitDoes) {
  ServerOptions options;
  options.launcher = {UPECHO_WITHOUT_IO_URING_PATH, "submit", "EAGAIN"};
  Server server = startServer(UPECHO_ECHO_URING_FEW_ENTRIES_PATH, options);
  ASSERT_NE(server.process, nullptr);
  server.process->sendSignal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return server.process->state() == 'T'; }));
  std::vector<Client> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back(server.port);
    ASSERT_TRUE(clients.back().connected());
  }
  server.process->sendSignal(SIGCONT);
  EXPECT_EQ(server.process->waitForExit(), exitedWith(255)) << "the server never ended";
  EXPECT_EQ(server.process->stderrText(), "poll error.: Resource temporarily unavailable\n");
}
#endif

}  // namespace
}  // namespace upecho::test
