// The loopback helpers, checked against a listener of the test itself and
// against small shell scripts posing as servers.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "net.h"
#include "selftest_dir.h"

namespace upecho::test {
namespace {

// Port 0 lets the kernel choose; localPort then tells which one it took. Returns -1 if the port
// can't be bound or listened on.
int listenOn(uint16_t port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// A connected pair over loopback: `client` from connectLoopback, `peer` accepted.
class LoopbackPair : public testing::Test {
 protected:
  void SetUp() override {
    listener_ = listenOn(0);
    ASSERT_GE(listener_, 0);
    // The kernel completes the handshake for a listening socket before accept is called, so one
    // thread can connect first and accept afterwards.
    client_ = connectLoopback(localPort(listener_));
    ASSERT_GE(client_, 0) << std::strerror(errno);
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
  }
  // Runs even when an assertion in SetUp failed, so some descriptors may still be -1.
  void TearDown() override {
    for (int fd : {client_, peer_, listener_}) {
      if (fd >= 0) close(fd);
    }
  }

  // A test that closes one of these itself must set it back to -1, or TearDown would close that
  // number again, perhaps after it was reused.
  int listener_ = -1;
  int client_ = -1;
  int peer_ = -1;
};

TEST_F(LoopbackPair, BytesArriveExactlyAndNothingMore) {
  // 500,006 bytes, more than receiveUntil's 65,536-byte buffer, so they must be put together from
  // several reads; the NUL shows that data isn't cut as a C string.
  const std::string bytes = "hello" + std::string(1, '\0') + std::string(500000, 'x');
  // Sent from a second thread because so much may not fit the socket buffers; sendAll would then
  // wait for a reader that hasn't started.
  std::thread sender([&] { EXPECT_TRUE(sendAll(client_, bytes)); });
  EXPECT_EQ(receiveExactly(peer_, bytes.size()), bytes);
  sender.join();
  EXPECT_EQ(receiveFor(peer_, milliseconds{100}), "");
  // The connection is still open, so this is the timeout case, which must not pass for an end of
  // stream.
  EXPECT_FALSE(waitForEndOfStream(peer_, milliseconds{100}));
}

TEST_F(LoopbackPair, EndOfStreamAfterDataInFlight) {
  ASSERT_TRUE(sendAll(client_, "left unread"));
  close(client_);
  client_ = -1;
  // The 11 unread bytes are discarded first; only then does recv return 0.
  EXPECT_TRUE(waitForEndOfStream(peer_));
}

TEST_F(LoopbackPair, ReceivingStopsShortAtEndOfStream) {
  ASSERT_TRUE(sendAll(client_, "abc"));
  close(client_);
  client_ = -1;
  EXPECT_EQ(receiveExactly(peer_, 10), "abc");
}

TEST_F(LoopbackPair, ResetIsNotAnEndOfStream) {
  // An accepted socket keeps the listener's local port, which also checks localPort on a
  // server-side descriptor.
  EXPECT_EQ(localPort(peer_), localPort(listener_));
  resetConnection(client_);
  client_ = -1;
  const auto start = std::chrono::steady_clock::now();
  // recv fails on the reset, giving -1 rather than 0. A timeout would give false too, hence the
  // time check that follows.
  EXPECT_FALSE(waitForEndOfStream(peer_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);  // the reset, not the deadline
}

TEST_F(LoopbackPair, SendingToAPeerThatHasGoneFailsWithoutASignal) {
  resetConnection(peer_);
  peer_ = -1;
  // The reset has reached our end, or the send could find room and succeed.
  pollfd told{client_, POLLIN, 0};
  // poll reports errors and hang-ups even when only POLLIN is asked for, so the reset wakes it.
  ASSERT_EQ(poll(&told, 1, static_cast<int>(kPatience.count())), 1);
  EXPECT_FALSE(sendAll(client_, std::string(100000, 'x')));
}

TEST(LoopbackConnect, NobodyListeningIsRefused) {
  const uint16_t port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(connectLoopback(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Refused again and again at 10 ms intervals, it gives up after 200 ms and leaves the last
  // refusal in errno.
  EXPECT_EQ(connectWithRetry(port, milliseconds{200}), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

// Below the ephemeral range no connection's local end can take the port
// between the pick and the server's bind.
TEST(PickedPort, LiesBelowThePortsConnectionsAreGiven) {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // The file holds the low and high ends of the ephemeral range; only the first number is needed.
  ASSERT_TRUE(range >> low);
  for (int pick = 0; pick < 20; ++pick) {
    const uint16_t port = freeLoopbackPort();
    EXPECT_GE(port, 10000u);
    EXPECT_LT(port, low);
  }
}

TEST(LoopbackConnect, RetriesUntilTheListenerComes) {
  const uint16_t port = freeLoopbackPort();
  int listener = -1;
  // Until the listener exists each connect is refused, so for some 300 ms connectWithRetry has to
  // keep trying.
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds{300});
    listener = listenOn(port);
  });
  const int fd = connectWithRetry(port);
  // Joining first makes the thread's write to `listener` visible and finished before it is read
  // below.
  late.join();
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) close(fd);
  if (listener >= 0) close(listener);
}

TEST(Upper, ChangesOnlyLowerCaseAsciiLetters) {
  // The backquote and `{` lie just outside a–z, `@` and `[` just outside A–Z, so an off-by-one in
  // the range would show. The last three bytes lie outside ASCII and are negative where char is
  // signed.
  EXPECT_EQ(upper(std::string("az AZ 09 `{@[ \xe9\xff\x80", 17)), std::string("AZ AZ 09 `{@[ \xe9\xff\x80", 17));
}

TEST(OwnDescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  const rlim_t inForce = raiseOwnDescriptorLimit();
  rlimit limit{};
  // Read back from the kernel, so the returned value is checked against what is really in force.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  EXPECT_EQ(inForce, limit.rlim_max);
}

// Shell scripts posing as servers: `program ADDRESS PORT`.
class PosingServer : public testing::Test {
 protected:
  std::string writeScript(const std::string& name, const std::string& body) const {
    return dir_.writeScript(name, body);
  }

  SelftestDir dir_;
  // Gives both signs that wasPortTaken looks for: the message on standard error and exit status 1.
  const std::string portTaken_ =
      "echo 'error in bind socket with ip and port: Address already in use' >&2; exit 1\n";
};

TEST_F(PosingServer, ReadyOnceTheBannerHasArrived) {
  // The arguments are echoed before the banner so the test can check them; exec puts sleep in the
  // shell's place, keeping the same process alive.
  const std::string program = writeScript("ready", "echo \"$1 $2\" >&2; echo 'waiting for client...'; exec sleep 60\n");
  const Server server = startServer(program);
  ASSERT_NE(server.process, nullptr);
  EXPECT_NE(server.port, 0);
  EXPECT_TRUE(server.process->running());
  EXPECT_TRUE(server.process->waitForStderr("127.0.0.1 " + std::to_string(server.port) + "\n"));
}

TEST_F(PosingServer, BannerOnATerminal) {
  ProcessOptions options;
  options.onTerminal = true;
  // The script writes a plain LF; the terminal makes it CR LF, the form sawBanner expects there.
  const Server server = startServer(writeScript("ready", "echo 'waiting for client...'; exec sleep 60\n"), options);
  ASSERT_NE(server.process, nullptr);
}

TEST_F(PosingServer, AnotherPortIsTriedWhenTheFirstIsTaken) {
  // The first run leaves a marker file beside the script and fails as if its port were taken; the
  // second finds the marker and prints the banner.
  const std::string program =
      writeScript("taken-once", "if [ ! -e \"$0.tried\" ]; then : >\"$0.tried\"; " + portTaken_ +
                              "fi\necho 'waiting for client...'; exec sleep 60\n");
  const Server server = startServer(program);
  ASSERT_NE(server.process, nullptr);
  EXPECT_TRUE(server.process->running());
}

TEST_F(PosingServer, FailureShowsStatusAndStandardError) {
  // Exit status 1 without the port-taken message must count as a real failure, not as a reason to
  // try another port.
  const std::string program = writeScript("broken", "echo 'error in creating socket: No luck' >&2; exit 1\n");
  // EXPECT_NONFATAL_FAILURE wants exactly one failure, so this also shows that startServer adds no
  // second report of its own.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(startServer(program).process, nullptr),
                          "(exited with status 1)\nstandard output: \nstandard error: error in creating socket: No luck\n");
}

TEST_F(PosingServer, GivesUpWhenEveryPortIsTaken) {
  const std::string program = writeScript("always-taken", portTaken_);
  // No attempt reports anything when its port is taken; the single failure comes from startServer
  // once the tries are used up.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(startServer(program).process, nullptr), "every port tried");
}

TEST_F(PosingServer, ListensOnTheAddressAsked) {
  ServerOptions options;
  options.address = "0.0.0.0";
  const Server server =
      startServer(writeScript("ready", "echo \"$1 $2\" >&2; echo 'waiting for client...'; exec sleep 60\n"), options);
  ASSERT_NE(server.process, nullptr);
  EXPECT_TRUE(server.process->waitForStderr("0.0.0.0 " + std::to_string(server.port) + "\n"));
}

// The banner is read from the test's pipe, and nothing written after it.
TEST_F(PosingServer, BannerFromAPipeOfTheTest) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ServerOptions options;
  // The child gets a copy of this descriptor, so the test still owns both ends and closes them
  // itself.
  options.process.stdoutTo = ends[1];
  options.bannerFrom = ends[0];
  const Server server =
      startServer(writeScript("ready", "echo 'waiting for client...'; echo after; exec sleep 60\n"), options);
  // With the test's writing end closed, the read below meets end of file if the script dies,
  // instead of blocking for good.
  close(ends[1]);
  ASSERT_NE(server.process, nullptr);
  char bytes[16] = {};
  // "after\n" is 6 bytes. Had the banner reader taken more than its line, some of them would be
  // missing here; the zeroed rest of the buffer ends the string for the next check.
  EXPECT_EQ(read(ends[0], bytes, sizeof bytes), 6);
  EXPECT_STREQ(bytes, "after\n");
  close(ends[0]);
}

TEST_F(PosingServer, WithStandardOutputClosedOneThatNeverListensFails) {
  ProcessOptions options;
  // Closing stream 1 hides the banner, so readiness is judged by a held connection. The script
  // exits at once, and its state ends that wait early.
  options.closedStreams = {1};
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(startServer(writeScript("any", "exit 0\n"), options).process, nullptr),
                          "did not get ready on 127.0.0.1:");
}

// With no banner to see, ready means the server holds a connection; the
// connection made to learn it is gone again.
TEST(RealServer, WithStandardOutputClosedReadyOnceItHoldsAConnection) {
  ProcessOptions options;
  options.closedStreams = {1};
  // A real server is needed here, since the posing scripts never accept a connection.
  const Server server = startServer(echoEpollPath(), options);
  ASSERT_NE(server.process, nullptr);
  EXPECT_TRUE(server.process->running()) << server.process->stderrText();
  const int fd = connectLoopback(server.port);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(sendAll(fd, "ready"));
  // The upper-cased reply shows that the server goes on serving after the probe connection has
  // been closed.
  EXPECT_EQ(receiveExactly(fd, 5), "READY");
  close(fd);
}

}  // namespace
}  // namespace upecho::test
