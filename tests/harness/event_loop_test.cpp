// The client-side event loop on a socket pair: what each end does to the other
// must reach the handler with the right tag and the right readiness, a
// failure must be told and keep its errno, and an interrupted wait must be an
// empty round, not a failure.
#include "event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace upecho::harness {
namespace {

// Checks what the event loop tells its handler, using one end of a Unix socket pair as the watched
// descriptor and the other as the peer. Table rows name an interest and a peer action; act()
// performs the action, and oneRound() collects the tag and readiness of each handler call. Further
// tests change or remove a watch and provoke failures, comparing the text on standard error and
// errno. The tag is wider than 32 bits, so one cut to an int on its way would not compare equal.
constexpr std::uint64_t kTag = 0xABCDEF0123ULL;
constexpr Nanos kPatience = 5 * kNanosPerSecond;  // a deadline against hangs only

enum class PeerAction { kNothing, kSends, kShutsWrite, kCloses };

// `expected` counts just when `called` is true; otherwise the round has to end without a handler
// call.
struct ReadinessCase {
  std::string name;
  unsigned wants;
  PeerAction peer;
  bool called;
  Readiness expected;
};

struct SocketPair {
  int ours = -1;
  int theirs = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~SocketPair() {
    // The guard matters for `theirs`, which act() sets to -1 after closing it; closing the old
    // number again could hit a descriptor opened since.
    if (ours >= 0) close(ours);
    if (theirs >= 0) close(theirs);
  }
};

// An ASSERT that fails in here leaves this function, not the test that called it.
void act(SocketPair& pair, PeerAction action) {
  switch (action) {
    case PeerAction::kNothing:
      break;
    case PeerAction::kSends:
      ASSERT_EQ(write(pair.theirs, "x", 1), 1);
      break;
    case PeerAction::kShutsWrite:
      ASSERT_EQ(shutdown(pair.theirs, SHUT_WR), 0);
      break;
    case PeerAction::kCloses:
      close(pair.theirs);
      pair.theirs = -1;
      break;
  }
}

// Makes a single dispatch call and keeps the handler's calls in order, so a test can check their
// number as well as their content.
std::vector<std::pair<std::uint64_t, Readiness>> oneRound(EventLoop& loop, Nanos timeout) {
  std::vector<std::pair<std::uint64_t, Readiness>> seen;
  EXPECT_TRUE(dispatchReady(loop, timeout, [&seen](std::uint64_t tag, Readiness ready) {
    seen.emplace_back(tag, ready);
  }));
  return seen;
}

class EventLoopReadiness : public testing::TestWithParam<ReadinessCase> {};

TEST_P(EventLoopReadiness, ReachesTheHandler) {
  const ReadinessCase& tested = GetParam();
  EventLoop loop;
  ASSERT_TRUE(openEventLoop(loop, "event_loop_test"));
  SocketPair pair;
  ASSERT_TRUE(watch(loop, pair.ours, kTag, tested.wants));
  act(pair, tested.peer);
  // Where no call is expected a timeout of 0 is enough, because the peer's action on a socket pair
  // has taken effect by the time act() returns. Otherwise the wait ends as soon as the event is
  // there.
  auto seen = oneRound(loop, tested.called ? kPatience : 0);
  // Closed before the assertions, since a failed ASSERT returns at once and would leave the loop
  // open.
  closeEventLoop(loop);
  ASSERT_EQ(seen.size(), tested.called ? 1u : 0u);
  if (!tested.called) return;
  EXPECT_EQ(seen[0].first, kTag);
  EXPECT_EQ(seen[0].second.readable, tested.expected.readable);
  EXPECT_EQ(seen[0].second.writable, tested.expected.writable);
  EXPECT_EQ(seen[0].second.broken, tested.expected.broken);
}

// {readable, writable, broken}
const ReadinessCase kReadinessCases[] = {
    {"QuietPeerWakesNoReader", kWantRead, PeerAction::kNothing, false, {}},
    {"BytesWakeAReader", kWantRead, PeerAction::kSends, true, {true, false, false}},
    {"BytesDoNotWakeWithoutInterest", kWantNothing, PeerAction::kSends, false, {}},
    {"RoomWakesAWriter", kWantWrite, PeerAction::kNothing, true, {false, true, false}},
    // Only the read tells a reader that did not ask for the peer's close.
    {"EndOfStreamWakesAReader", kWantRead, PeerAction::kShutsWrite, true, {true, false, false}},
    {"EndOfStreamWakesAPeerCloseWatcher", kWantPeerClose, PeerAction::kShutsWrite, true, {true, false, true}},
    {"HangUpWakesEvenWithoutInterest", kWantNothing, PeerAction::kCloses, true, {true, false, true}},
    {"HangUpWakesAWriterToo", kWantWrite, PeerAction::kCloses, true, {true, true, true}},
};

// Epoll reports a hang-up whether or not it was asked for, so a closed peer wakes even
// kWantNothing, while bytes sent to the same watch do not.
INSTANTIATE_TEST_SUITE_P(Cases, EventLoopReadiness, testing::ValuesIn(kReadinessCases),
                         [](const testing::TestParamInfo<ReadinessCase>& tested) { return tested.param.name; });

TEST(EventLoop, RewatchChangesWhatWakes) {
  EventLoop loop;
  ASSERT_TRUE(openEventLoop(loop, "event_loop_test"));
  SocketPair pair;
  ASSERT_TRUE(watch(loop, pair.ours, 1, kWantRead));
  EXPECT_TRUE(oneRound(loop, 0).empty());
  // Replaces both the tag and the interest. Nothing has been written, so the socket has room and
  // is writable at once.
  ASSERT_TRUE(rewatch(loop, pair.ours, 2, kWantRead | kWantWrite));
  auto seen = oneRound(loop, kPatience);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 2u);
  EXPECT_TRUE(seen[0].second.writable);
  unwatch(loop, pair.ours);
  // The socket is still writable, so an empty round shows that the watch is gone.
  EXPECT_TRUE(oneRound(loop, 0).empty());
  closeEventLoop(loop);
}

TEST(EventLoop, WatchingTwiceOrAClosedDescriptorFails) {
  EventLoop loop;
  ASSERT_TRUE(openEventLoop(loop, "event_loop_test"));
  SocketPair pair;
  ASSERT_TRUE(watch(loop, pair.ours, 1, kWantRead));
  // The checks up to the end of the capture are EXPECTs: leaving the test between the two calls
  // would keep standard error captured.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(watch(loop, pair.ours, 1, kWantRead));
  EXPECT_FALSE(rewatch(loop, -1, 1, kWantRead));
  std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, "event_loop_test: epoll_ctl(add) on descriptor " + std::to_string(pair.ours) +
                      " failed: File exists\n"
                      "event_loop_test: epoll_ctl(modify) on descriptor -1 failed: Bad file descriptor\n");
  closeEventLoop(loop);
}

// The caller tells the failure again in its own words: telling it here must
// not change errno, even when standard error takes nothing.
TEST(EventLoop, AFailedWatchKeepsItsErrnoThoughStandardErrorFails) {
  EventLoop loop;
  ASSERT_TRUE(openEventLoop(loop, "event_loop_test"));
  // Writes to /dev/full fail with ENOSPC, which would replace the errno of the failed watch if it
  // were not kept.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int kept = dup(STDERR_FILENO);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(dup2(full, STDERR_FILENO), STDERR_FILENO);
  const bool watched = watch(loop, -1, 1, kWantRead);
  // Read at once, because the calls that restore standard error may change errno. The checks wait
  // until after that, or their messages would be lost in /dev/full.
  const int error = errno;
  dup2(kept, STDERR_FILENO);
  close(kept);
  close(full);
  EXPECT_FALSE(watched);
  EXPECT_EQ(error, EBADF);
  closeEventLoop(loop);
}

// Has to be a real handler: an ignored signal would not interrupt the wait, and the default action
// of SIGALRM would end the process.
void ignoreSignal(int) {}

TEST(EventLoop, AnInterruptedWaitIsAnEmptyRound) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: the wait is interrupted
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  // Fires once after 50 ms, as the interval stays zero, well within the wait of five seconds.
  timer.it_value.tv_usec = 50 * 1000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  EventLoop loop;
  ASSERT_TRUE(openEventLoop(loop, "event_loop_test"));
  SocketPair pair;
  ASSERT_TRUE(watch(loop, pair.ours, 1, kWantRead));
  EXPECT_EQ(waitReady(loop, kPatience), 0);
  closeEventLoop(loop);
  // Puts the earlier handling back, so later tests in the same process do not inherit this
  // handler.
  sigaction(SIGALRM, &previous, nullptr);
}

TEST(EventLoop, AFailedWaitIsToldAndEndsTheLoop) {
  EventLoop loop;
  ASSERT_TRUE(openEventLoop(loop, "event_loop_test"));
  // Closing the loop first makes the wait fail. The name given at opening must still be in the
  // message afterwards.
  closeEventLoop(loop);
  testing::internal::CaptureStderr();
  bool called = false;
  EXPECT_FALSE(dispatchReady(loop, 0, [&called](std::uint64_t, Readiness) { called = true; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "event_loop_test: epoll_pwait2 failed: Bad file descriptor\n");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace upecho::harness
