// The engine of client connections on real loopback connections: a flow that
// fills the buffers of a peer that does not read, the check of echoed bytes,
// leaving the loop while open, and what each way of ending does to the peer.
#include "client_flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "event_loop.h"
#include "pattern.h"

namespace upecho::harness {
namespace {

// Drives single client flows over real loopback TCP and checks both what the peer receives and
// what the flow's own counters say. Connected builds the listener, the flow and the accepted peer,
// and closes them when a test ends. The tests then fill a peer that is not reading, hand right and
// wrong echoes to the checking functions, stop and resume waiting in an EventLoop, and end the
// connection in three ways. The flow's `sent` and `received` counts decide which echo is owed, so
// some tests set them by hand.
constexpr Nanos kPatience = 10 * kNanosPerSecond;  // a deadline against hangs only
// Filling and checking must use the same seed, or the right bytes would count as wrong.
constexpr std::uint64_t kSeed = 42;

// A listener on 127.0.0.1 and the flow connected to it, with the peer's end.
struct Connected {
  int listener = -1;
  int peer = -1;
  ClientFlow flow;
  Connected() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    // The socket was bound to port 0; this reads back the port the kernel chose, which openFlow()
    // needs.
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // One thread can play both sides: the socket is already listening, so the kernel completes the
    // handshake before accept() is called.
    EXPECT_TRUE(openFlow(flow, address, 0, monotonicNow()));
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, static_cast<int>(kPatience / kNanosPerMilli)), 1);
    peer = accept(listener, nullptr, nullptr);
    // Writability tells that the connect has ended. On loopback it may have ended at once, and
    // then there is nothing left to finish.
    pollfd writable{flow.fd, POLLOUT, 0};
    EXPECT_EQ(poll(&writable, 1, static_cast<int>(kPatience / kNanosPerMilli)), 1);
    if (flow.connecting) {
      EXPECT_EQ(finishConnect(flow), 0);
    }
  }
  ~Connected() {
    // Also reached after tests that have already closed or reset the flow themselves.
    closeFlow(flow);
    for (int fd : {listener, peer}) {
      if (fd >= 0) close(fd);
    }
  }
};

// Everything the peer can read within the patience, up to `count` bytes.
std::string peerReads(int peer, std::size_t count) {
  std::string bytes;
  std::vector<char> buffer(64 * 1024);
  const Nanos deadline = monotonicNow() + kPatience;
  while (bytes.size() < count && monotonicNow() < deadline) {
    // Asks for no more than is still missing, so bytes beyond `count` stay in the socket.
    const ssize_t got = read(peer, buffer.data(), std::min(buffer.size(), count - bytes.size()));
    // End of stream or an error ends the reading early, and the caller gets a shorter string that
    // fails its comparison.
    if (got <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

// The pattern depends on the position in the stream, so a piece from the middle can be made
// without the bytes before it.
std::string pattern(std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  fillPattern(kSeed, offset, bytes.data(), length);
  return bytes;
}

TEST(ClientFlow, FillsTheBuffersOfAPeerThatDoesNotReadThenFallsQuiet) {
  Connected connected;
  std::vector<char> buffer(64 * 1024);
  const std::uint64_t limit = 256ULL * 1024 * 1024;  // more than any loopback buffers hold
  SendEnd end = SendEnd::kAllTaken;
  const Nanos deadline = monotonicNow() + kPatience;
  // One call may take all it was given while the buffers still have room, so sending repeats until
  // the socket is full; the deadline stops a run that does not get there.
  while (monotonicNow() < deadline) {
    end = sendPattern(connected.flow, kSeed, limit, buffer.data(), buffer.size(), monotonicNow());
    if (end != SendEnd::kAllTaken) break;
  }
  ASSERT_EQ(end, SendEnd::kFull);
  EXPECT_GT(connected.flow.sent, 0u);
  // Shows that full buffers ended the sending and not the limit of 256 MiB.
  EXPECT_LT(connected.flow.sent, limit);
  // The quiet time counts from the last byte sent, and its end is included: no time passed is not
  // quiet, exactly one second is.
  EXPECT_FALSE(sendingQuiet(connected.flow, connected.flow.lastSentAt, kNanosPerSecond));
  EXPECT_TRUE(sendingQuiet(connected.flow, connected.flow.lastSentAt + kNanosPerSecond, kNanosPerSecond));
  // Every byte taken went out, in the pattern's order.
  const std::size_t sent = static_cast<std::size_t>(connected.flow.sent);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure, and they
  // can be megabytes long.
  EXPECT_TRUE(peerReads(connected.peer, sent) == pattern(0, sent));
}

// One echo arriving on a flow that has sent `sent` bytes and already taken in `received`. If
// `taken` is false, the last three fields tell which fault must be reported.
struct EchoCase {
  const char* name;
  std::size_t sent;       // pattern bytes the flow sends
  std::size_t received;   // echo bytes taken in before
  std::string back;       // what comes back next; empty: the echo owed for the rest...
  int spoiledAt;          // ...with the byte at this index flipped (-1: none)
  bool taken;
  std::uint64_t unsent;
  std::size_t wrong;
  std::size_t firstWrong;
};

void PrintTo(const EchoCase& echo, std::ostream* out) { *out << echo.name; }

// The echo owed for the pattern bytes at this offset. It comes from fillExpectedEcho() and not
// from pattern(), as what is sent and what must come back are separate things.
std::string rightEcho(std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  fillExpectedEcho(kSeed, offset, bytes.data(), length);
  return bytes;
}

class ClientFlowEcho : public testing::TestWithParam<EchoCase> {};

TEST_P(ClientFlowEcho, TakesInOnlyTheRightEcho) {
  const EchoCase& echo = GetParam();
  Connected connected;
  const std::string sent = pattern(0, echo.sent);
  ASSERT_EQ(sendSome(connected.flow, sent.data(), sent.size(), monotonicNow()), SendEnd::kAllTaken);
  // Stands in for an earlier part of the echo, so the check has to begin in the middle of the
  // pattern.
  connected.flow.received = echo.received;
  std::string back = echo.back;
  // With 100 sent and 60 received, this makes the 40 bytes owed from offset 60.
  if (back.empty()) back = rightEcho(echo.received, echo.sent - echo.received);
  // Flipping one bit is enough to make the byte wrong while the length stays right.
  if (echo.spoiledAt >= 0) back[static_cast<std::size_t>(echo.spoiledAt)] ^= 0x20;
  EchoFault fault;
  EXPECT_EQ(takePatternEcho(connected.flow, kSeed, back.data(), back.size(), fault), echo.taken);
  EXPECT_EQ(fault.unsent, echo.unsent);
  EXPECT_EQ(fault.wrong, echo.wrong);
  if (echo.wrong > 0) {
    // The index counts from the start of this piece, not of the stream: the spoiled byte is number
    // 2, not 62. Without a wrong byte the field is not checked.
    EXPECT_EQ(fault.firstWrong, echo.firstWrong);
  }
  // A refused echo leaves the count untouched, even where part of it was right.
  EXPECT_EQ(connected.flow.received, echo.taken ? echo.sent : echo.received);
}

// In MoreThanWasSent, 8 of 10 bytes are in, so just two more are owed; of the four that arrive,
// two answer nothing that was sent.
INSTANTIATE_TEST_SUITE_P(
    , ClientFlowEcho,
    testing::Values(EchoCase{"WholeEcho", 100, 0, {}, -1, true, 0, 0, 0},
                    EchoCase{"RestOfTheEcho", 100, 60, {}, -1, true, 0, 0, 0},
                    EchoCase{"OneWrongByte", 100, 60, {}, 2, false, 0, 1, 2},
                    EchoCase{"MoreThanWasSent", 10, 8, "ABCD", -1, false, 2, 0, 0}),
    [](const testing::TestParamInfo<EchoCase>& tested) { return std::string(tested.param.name); });

// The check against an echo given whole, as echo_check has it for any bytes.
struct GivenEchoCase {
  const char* name;
  std::size_t received;  // echo bytes taken in before
  std::string back;      // what comes back next
  bool taken;
  std::uint64_t unsent;
  std::size_t wrong;
  std::size_t firstWrong;
};

void PrintTo(const GivenEchoCase& echo, std::ostream* out) { *out << echo.name; }

class ClientFlowGivenEcho : public testing::TestWithParam<GivenEchoCase> {};

// Needs no connection, as the check works on the counts and the bytes given. After 7 of the 12
// bytes "WORLD" is owed: "WoRlD" has two wrong bytes, the first at index 1, and "world!" has five
// wrong bytes and one beyond the end.
TEST_P(ClientFlowGivenEcho, TakesInOnlyTheEchoOwed) {
  const GivenEchoCase& echo = GetParam();
  const std::string owed = "HELLO, WORLD";
  ClientFlow flow;
  flow.sent = owed.size();
  flow.received = echo.received;
  EchoFault fault;
  EXPECT_EQ(takeEcho(flow, owed.data(), owed.size(), echo.back.data(), echo.back.size(), fault), echo.taken);
  EXPECT_EQ(fault.unsent, echo.unsent);
  EXPECT_EQ(fault.wrong, echo.wrong);
  if (echo.wrong > 0) {
    EXPECT_EQ(fault.firstWrong, echo.firstWrong);
  }
  EXPECT_EQ(flow.received, echo.taken ? echo.received + echo.back.size() : echo.received);
}

INSTANTIATE_TEST_SUITE_P(
    , ClientFlowGivenEcho,
    testing::Values(GivenEchoCase{"WholeEcho", 0, "HELLO, WORLD", true, 0, 0, 0},
                    GivenEchoCase{"RestOfTheEcho", 7, "WORLD", true, 0, 0, 0},
                    GivenEchoCase{"TwoWrongBytes", 7, "WoRlD", false, 0, 2, 1},
                    GivenEchoCase{"BeyondTheEnd", 7, "WORLD!!", false, 2, 0, 0},
                    GivenEchoCase{"WrongAndBeyond", 7, "world!", false, 1, 5, 0},
                    GivenEchoCase{"NothingOwedLeft", 12, "X", false, 1, 0, 0}),
    [](const testing::TestParamInfo<GivenEchoCase>& tested) { return std::string(tested.param.name); });

// A flow that stops being waited for stays open, and can be waited for again.
TEST(ClientFlow, StopsBeingWaitedForAndCanBeWaitedForAgain) {
  Connected connected;
  EventLoop loop;
  ASSERT_TRUE(openEventLoop(loop, "client_flow_test"));
  ASSERT_TRUE(waitFor(loop, connected.flow, 7, kWantRead));
  // This byte is never read, so the flow stays readable for the rest of the test.
  ASSERT_EQ(write(connected.peer, "x", 1), 1);
  int calls = 0;
  auto count = [&calls](std::uint64_t tag, Readiness ready) {
    EXPECT_EQ(tag, 7u);
    EXPECT_TRUE(ready.readable);
    ++calls;
  };
  ASSERT_TRUE(dispatchReady(loop, kPatience, count));
  EXPECT_EQ(calls, 1);
  stopWaiting(loop, connected.flow);
  EXPECT_EQ(connected.flow.interest, kNotWatched);
  // The byte is still waiting, so an unchanged count shows that the flow is no longer watched. The
  // short timeout is spent in full here, as nothing should wake the loop.
  ASSERT_TRUE(dispatchReady(loop, 50 * kNanosPerMilli, count));
  EXPECT_EQ(calls, 1);
  EXPECT_GE(connected.flow.fd, 0);
  ASSERT_TRUE(waitFor(loop, connected.flow, 7, kWantRead));
  ASSERT_TRUE(dispatchReady(loop, kPatience, count));
  // The same unread byte wakes the handler again once the flow is watched again.
  EXPECT_EQ(calls, 2);
  closeEventLoop(loop);
}

enum class Ending { kShutWrite, kClose, kReset };

struct EndingCase {
  const char* name;
  Ending ending;
  ssize_t peerRead;  // what the peer's next read returns
  int peerError;     // and its errno, if it failed
};

void PrintTo(const EndingCase& ending, std::ostream* out) { *out << ending.name; }

class ClientFlowEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(ClientFlowEnding, ThePeerSeesItsKindOfEnd) {
  Connected connected;
  switch (GetParam().ending) {
    case Ending::kShutWrite: shutWrite(connected.flow); break;
    case Ending::kClose: closeFlow(connected.flow); break;
    case Ending::kReset: resetFlow(connected.flow); break;
  }
  // A half close keeps the descriptor, as the flow can still read; the other two endings give it
  // up.
  EXPECT_EQ(connected.flow.fd < 0, GetParam().ending != Ending::kShutWrite);
  pollfd readable{connected.peer, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, static_cast<int>(kPatience / kNanosPerMilli)), 1);
  char byte = 0;
  // A read that succeeds leaves errno alone, so it is cleared first for the cases that expect 0.
  errno = 0;
  // A half close and a full close look alike to the peer, a read of 0 bytes; a reset makes the
  // read fail with ECONNRESET.
  EXPECT_EQ(read(connected.peer, &byte, 1), GetParam().peerRead);
  EXPECT_EQ(errno, GetParam().peerError);
}

INSTANTIATE_TEST_SUITE_P(, ClientFlowEnding,
                         testing::Values(EndingCase{"HalfClose", Ending::kShutWrite, 0, 0},
                                         EndingCase{"Close", Ending::kClose, 0, 0},
                                         EndingCase{"Reset", Ending::kReset, -1, ECONNRESET}),
                         [](const testing::TestParamInfo<EndingCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace upecho::harness
