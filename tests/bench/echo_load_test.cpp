// echo_load as the benchmark uses it: against echo_epoll in each of its modes,
// against stand-in servers that get the echo wrong, and with a bad command line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "loopback_port.h"
#include "machine_line.h"
#include "misbehaving_peer.h"
#include "net.h"
#include "process.h"

namespace upecho::test {
namespace {

// googletest wants each name unique within an instantiation and made of letters, digits and
// underscores, so the cases' names are single words run together.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& tested) {
  return tested.param.name;
}

// Compared as a whole with keysOf, so a key that is added, dropped or moved in the result line
// fails the tests, in runs with errors as in clean ones.
const std::vector<std::string> kResultKeys = {
    "mode", "connections", "idle", "size", "duration_s", "round_trips", "rtt_per_s", "mib_per_s",
    "p50_us", "p99_us", "p999_us", "max_us", "connect_ms", "errors", "saturated", "achieved_rate", "burst_ms"};

// What one finished run left behind. Without a "result" line in the output, `result` is empty:
// valueOf then reads "(missing)" and numberOf -1.
struct LoadRun {
  ExitStatus status;
  std::string out;
  std::string err;
  MachineLine result;
};

LoadRun runLoad(uint16_t port, std::vector<std::string> arguments) {
  // The port is known only once the server or peer is up, so it is put in front here and the cases
  // list just the other options.
  arguments.insert(arguments.begin(), {"--port", std::to_string(port)});
  Process load(UPECHO_ECHO_LOAD_PATH, arguments);
  std::optional<ExitStatus> status = load.waitForExit(kPatience);
  // EXPECT and not ASSERT, as this function returns a value; value_or below then stands in for the
  // status that never came.
  EXPECT_TRUE(status.has_value()) << "echo_load still runs";
  LoadRun run{status.value_or(ExitStatus{}), load.stdoutText(), load.stderrText(), {}};
  run.result = machineLine(run.out, "result");
  return run;
}

struct ModeCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string mode;
};

// googletest finds this by the type of its argument and names the case in a failure instead of
// dumping its bytes.
void PrintTo(const ModeCase& mode, std::ostream* out) { *out << mode.name; }

class EchoLoadModes : public testing::TestWithParam<ModeCase> {};

// Each case gets an echo_epoll of its own, so that no case meets connections left by another.
TEST_P(EchoLoadModes, ChecksEveryEchoAndReportsOneResultLine) {
  Server server = startServer(echoEpollPath());
  ASSERT_TRUE(server.process);
  LoadRun run = runLoad(server.port, GetParam().arguments);
  EXPECT_EQ(run.status, exitedWith(0)) << run.err;
  EXPECT_EQ(keysOf(run.result), kResultKeys) << run.out;
  EXPECT_EQ(valueOf(run.result, "mode"), GetParam().mode);
  EXPECT_EQ(valueOf(run.result, "errors"), "0");
  // A missing or unreadable figure reads as -1, so these comparisons with 0 also fail when the key
  // has no number.
  EXPECT_GT(numberOf(run.result, "round_trips"), 0);
  EXPECT_GT(numberOf(run.result, "p50_us"), 0);
  EXPECT_LE(numberOf(run.result, "p50_us"), numberOf(run.result, "max_us"));
  if (GetParam().mode == "open") {
    EXPECT_GT(numberOf(run.result, "achieved_rate"), 0);
  }
  if (GetParam().mode == "burst") {
    // Compared as text: a burst of 40 is to report exactly 40 round trips, while the timed modes
    // can only promise more than none.
    EXPECT_EQ(valueOf(run.result, "round_trips"), "40");
    EXPECT_GT(numberOf(run.result, "burst_ms"), 0);
  }
  // A run may end well and still have brought the server down, for instance while its connections
  // were closing.
  EXPECT_TRUE(server.process->running()) << server.process->stderrText();
}

const std::vector<std::string> kShort = {"--duration", "1", "--warmup", "0.2"};

// Works on its own copy of the arguments and puts the times last. The burst case does without
// them.
std::vector<std::string> shortRun(std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), kShort.begin(), kShort.end());
  return arguments;
}

// The mode expected follows from the options: --rate makes it "open", --burst "burst", and with
// neither it is "closed", whatever --stall or --idle adds beside the load.
INSTANTIATE_TEST_SUITE_P(
    AgainstEchoEpoll, EchoLoadModes,
    testing::Values(ModeCase{"ClosedLoop", shortRun({"--connections", "4", "--size", "100"}), "closed"},
                    ModeCase{"MessagesOfSeveralChunks", shortRun({"--connections", "2", "--size", "5000"}), "closed"},
                    ModeCase{"OpenLoop", shortRun({"--connections", "4", "--rate", "400"}), "open"},
                    ModeCase{"BesideANeverReadingClient", shortRun({"--connections", "2", "--stall", "1"}), "closed"},
                    ModeCase{"BesideIdleConnections", shortRun({"--connections", "2", "--idle", "50"}), "closed"},
                    ModeCase{"Burst", {"--burst", "40"}, "burst"}),
    caseName<ModeCase>);

struct FaultCase {
  std::string name;
  Fault fault;
  std::string complaint;  // on standard error
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class EchoLoadFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(EchoLoadFaults, CountsTheErrorAndExitsWithOne) {
  MisbehavingPeer peer(GetParam().fault);
  // One thread for each connection, so that several may complain at the same moment. The peer
  // counts chunks per connection, and its faults come by the third chunk at the latest, so one
  // second is ample.
  LoadRun run = runLoad(peer.port(), {"--connections", "4", "--threads", "4", "--duration", "1", "--warmup", "0"});
  EXPECT_EQ(run.status, exitedWith(1));
  EXPECT_NE(run.err.find(GetParam().complaint), std::string::npos) << run.err;
  // The threads report at once: still one whole line per message, named once.
  std::istringstream lines(run.err);
  // rfind from position 0 can match only at the start of the line. The search from position 1 then
  // finds a second prefix, which would mean two messages run together or a message prefixed twice.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("echo_load: ", 0), 0u) << run.err;
    EXPECT_EQ(line.find("echo_load: ", 1), std::string::npos) << run.err;
  }
  EXPECT_EQ(keysOf(run.result), kResultKeys) << run.out;
  // A lower bound, since each connection meets the fault by itself and how many errors that makes
  // in the time is left open.
  EXPECT_GE(numberOf(run.result, "errors"), 2);
}

// The counts in the complaints come from messages of 64 bytes, as no --size is given. ClosedEarly
// answers the first chunk and closes on the second, so 0 of 64 bytes of that echo arrive;
// ByteMissing cuts the first reply to 63.
INSTANTIATE_TEST_SUITE_P(
    StandInServers, EchoLoadFaults,
    testing::Values(FaultCase{"NotUpperCased", Fault::kNoUpperCase, "expected 0x"},
                    FaultCase{"ByteAdded", Fault::kExtraByte, "bytes came back that were not sent"},
                    FaultCase{"ClosedEarly", Fault::kClosesEarly, "closed by the server after 0 of 64"},
                    FaultCase{"ByteMissing", Fault::kDropsLastByte, "only 63 of 64 echo bytes came back"}),
    caseName<FaultCase>);

struct UsageCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string complaint;
};

void PrintTo(const UsageCase& usage, std::ostream* out) { *out << usage.name; }

class EchoLoadUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(EchoLoadUsage, RefusesWithTheReasonAndTheUsage) {
  // Started directly and not through runLoad, which would add a good --port in front of the one
  // under test.
  Process load(UPECHO_ECHO_LOAD_PATH, GetParam().arguments);
  EXPECT_EQ(load.waitForExit(), exitedWith(1));
  EXPECT_EQ(load.stdoutText(), "");
  const std::string told = load.stderrText();
  // The complaint has to be the whole first line, as the usage must follow right after its line
  // break.
  EXPECT_EQ(told.rfind("echo_load: " + GetParam().complaint + "\nusage: echo_load --port P", 0), 0u) << told;
  const std::string pointer = "\nRun 'echo_load --help' for the options.\n";
  // The size is compared first: with a shorter text the subtraction would wrap around and compare
  // would throw instead of failing the check.
  EXPECT_TRUE(told.size() > pointer.size() && told.compare(told.size() - pointer.size(), pointer.size(), pointer) == 0)
      << told;
}

// The numbers lie just outside or far from the range that the complaint names: 70000 is above
// 65535, and a duration of 0 is below 0.1. A change of a limit or of its wording in echo_load has
// to be made here too.
INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, EchoLoadUsage,
    testing::Values(UsageCase{"NoPort", {"--connections", "2"}, "--port is required"},
                    UsageCase{"PortOutOfRange", {"--port", "70000"},
                              "--port wants a whole number from 1 to 65535, not '70000'"},
                    UsageCase{"NotANumber", {"--port", "80", "--size", "big"},
                              "--size wants a whole number from 1 to 1048576, not 'big'"},
                    UsageCase{"NotWhole", {"--port", "80", "--connections", "2.5"},
                              "--connections wants a whole number from 1 to 100000, not '2.5'"},
                    UsageCase{"DurationTooShort", {"--port", "80", "--duration", "0"},
                              "--duration wants a number from 0.1 to 3600, not '0'"},
                    UsageCase{"UnknownOption", {"--port", "80", "--clients"}, "unexpected argument: --clients"},
                    UsageCase{"MissingValue", {"--port"}, "--port needs a value"},
                    UsageCase{"NotLoopback", {"--port", "80", "--host", "192.0.2.1"},
                              "--host wants a loopback address (127.0.0.0/8 or localhost), not '192.0.2.1'"}),
    caseName<UsageCase>);

// Help that was asked for is a success on standard output; the same usage after a bad command line
// goes to standard error with status 1.
TEST(EchoLoad, HelpGoesToStandardOutput) {
  Process load(UPECHO_ECHO_LOAD_PATH, {"--help"});
  EXPECT_EQ(load.waitForExit(), exitedWith(0));
  EXPECT_EQ(load.stdoutText().rfind("usage: echo_load --port P", 0), 0u);
}

// Status 2 keeps a server that could not be reached apart from status 1, which stands for wrong
// echoes and bad command lines.
TEST(EchoLoad, ExitsWithTwoWhenNothingListens) {
  uint16_t port = harness::freeLoopbackPort();
  LoadRun run = runLoad(port, {"--connections", "3"});
  EXPECT_EQ(run.status, exitedWith(2));
  // The whole of standard error is compared, so three refused connections must still give a single
  // message.
  EXPECT_EQ(run.err, "echo_load: cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace upecho::test
