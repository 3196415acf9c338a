// echo_soak against stand-in servers: it passes a correct one and fails one
// that corrupts, loses or leaks, naming what went wrong.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine_line.h"
#include "misbehaving_peer.h"
#include "net.h"
#include "process.h"

namespace upecho::test {
namespace {

// gtest appends this to the test's name, so a failing row shows as .../ByteAdded instead of an
// index. It accepts letters, digits and underscores and wants each name to differ, so a new row's
// name has to keep to that.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& tested) {
  return tested.param.name;
}

// Compared as a whole vector, so a key added to the soak's line, dropped from it or moved has to
// be changed here too.
const std::vector<std::string> kSoakKeys = {"connections", "bytes", "lost", "corrupted", "fds_before",
                                            "fds_after", "rss_kib_before", "rss_kib_after", "result"};

struct SoakRun {
  ExitStatus status;
  std::string out;
  std::string err;
  MachineLine result;
};

// The stand-in runs in this test process, so that is the process watched; its
// memory is not what these tests are about.
SoakRun soakPeer(const MisbehavingPeer& peer) {
  // With --pid naming this process, fds_before and fds_after count the descriptors the peer holds
  // here. The slack of 1000000 KiB is about 977 MiB.
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--port", std::to_string(peer.port()), "--pid", std::to_string(getpid()),
                                       "--seconds", "1", "--connections", "20", "--rss-slack-kib", "1000000"});
  // A soak still running after 60 s yields no status. The expectation does not stop the test, so
  // whatever output there is still gets parsed and returned.
  std::optional<ExitStatus> status = soak.waitForExit(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value()) << "echo_soak still runs";
  SoakRun run{status.value_or(ExitStatus{}), soak.stdoutText(), soak.stderrText(), {}};
  run.result = machineLine(run.out, "soak");
  return run;
}

TEST(EchoSoak, PassesACorrectServer) {
  MisbehavingPeer peer(Fault::kNone);
  SoakRun run = soakPeer(peer);
  EXPECT_EQ(run.status, exitedWith(0)) << run.out << run.err;
  EXPECT_EQ(keysOf(run.result), kSoakKeys) << run.out;
  EXPECT_EQ(valueOf(run.result, "result"), "pass");
  // There are 20 slots, so a count above 20 shows that some slot went on to another session after
  // its first.
  EXPECT_GT(numberOf(run.result, "connections"), 20);
  EXPECT_GT(numberOf(run.result, "bytes"), 0);
  EXPECT_EQ(valueOf(run.result, "fds_after"), valueOf(run.result, "fds_before"));
  EXPECT_EQ(run.err, "");
}

struct FaultCase {
  std::string name;
  Fault fault;
  std::string failedKey;  // the figure that shows the fault
  std::string complaint;  // on standard error, "" if the figure alone tells
};

// gtest finds this by the argument's type; without it a failing case would be printed as the raw
// bytes of the struct.
void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class EchoSoakFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(EchoSoakFaults, FailsAndShowsTheFault) {
  MisbehavingPeer peer(GetParam().fault);
  SoakRun run = soakPeer(peer);
  EXPECT_EQ(run.status, exitedWith(1)) << run.out;
  EXPECT_EQ(valueOf(run.result, "result"), "fail") << run.out;
  // A count of open descriptors is above 0 in a healthy run too, so a leak shows only against
  // fds_before. Lost and corrupted must be 0 here, or the failed result could have come from them.
  if (GetParam().failedKey == "fds_after") {
    EXPECT_GT(numberOf(run.result, "fds_after"), numberOf(run.result, "fds_before")) << run.out;
    EXPECT_EQ(valueOf(run.result, "lost"), "0");
    EXPECT_EQ(valueOf(run.result, "corrupted"), "0");
  } else {
    EXPECT_GT(numberOf(run.result, GetParam().failedKey), 0) << run.out;
  }
  // An empty complaint is found at position 0 of whatever text there is, so the leak's row passes
  // this check.
  EXPECT_NE(run.err.find(GetParam().complaint), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    StandInServers, EchoSoakFaults,
    testing::Values(FaultCase{"NotUpperCased", Fault::kNoUpperCase, "corrupted", "wrong bytes in the echo"},
                    FaultCase{"ByteAdded", Fault::kExtraByte, "corrupted", "came back that were never sent"},
                    FaultCase{"ClosedEarly", Fault::kClosesEarly, "lost", "closed the connection before the whole echo"},
                    FaultCase{"DescriptorsLeaked", Fault::kKeepsConnections, "fds_after", ""}),
    caseName<FaultCase>);

TEST(EchoSoak, FailsAProgramThatNeverListens) {
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--server-program", "/bin/true", "--seconds", "1"});
  EXPECT_EQ(soak.waitForExit(), exitedWith(1));
  // The harness words it: the command with its port, and how the program ended.
  const std::string told = soak.stderrText();
  // The port before this ending differs from run to run, so the message is compared by its head
  // and its tail.
  const std::string ending = " gave no banner (exited with status 0)\n";
  EXPECT_EQ(told.rfind("echo_soak: /bin/true 127.0.0.1 ", 0), 0u) << told;
  // The size is tested first because a shorter text would make the subtraction wrap round and
  // compare() throw.
  EXPECT_TRUE(told.size() > ending.size() && told.compare(told.size() - ending.size(), ending.size(), ending) == 0)
      << told;
}

TEST(EchoSoak, WantsAServerToSoak) {
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--seconds", "1"});
  EXPECT_EQ(soak.waitForExit(), exitedWith(1));
  // rfind with position 0 can match only at the very start, so this asks whether the text begins
  // so.
  EXPECT_EQ(soak.stderrText().rfind("echo_soak: give either --server-program or --port\nusage: echo_soak", 0), 0u)
      << soak.stderrText();
}

}  // namespace
}  // namespace upecho::test
