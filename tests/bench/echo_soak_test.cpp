// echo_soak against stand-in servers: it passes a correct one and fails one
// that corrupts, loses or leaks, naming what went wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "machine_line.h"
#include "misbehaving_peer.h"
#include "net.h"
#include "process.h"

namespace upecho::test {
namespace {

template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& tested) {
  return tested.param.name;
}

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
SoakRun soakPeer(const MisbehavingPeer& peer, const std::string& seconds = "1") {
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--port", std::to_string(peer.port()), "--pid", std::to_string(getpid()),
                                       "--seconds", seconds, "--connections", "20", "--rss-slack-kib", "1000000"});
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
  // Every session at least; how many more a second allows depends on the machine.
  EXPECT_GE(numberOf(run.result, "connections"), 20);
  EXPECT_GT(numberOf(run.result, "bytes"), 0);
  EXPECT_EQ(valueOf(run.result, "fds_after"), valueOf(run.result, "fds_before"));
  EXPECT_EQ(run.err, "");
}

struct FaultCase {
  std::string name;
  Fault fault;
  std::string failedKey;  // the figure that shows the fault
  std::string complaint;  // on standard error, "" if the figure alone tells
  // Long enough for the fault to meet a session that sees it. A parked reply
  // is held back only from a stalled reader, about two of which begin each
  // second, and one that resets before it has read back that far never sees
  // it (about one in six): in 1 s, with two or three of them, 3 runs of 200
  // saw no fault; in 3 s, 200 runs all saw it.
  std::string seconds = "1";
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class EchoSoakFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(EchoSoakFaults, FailsAndShowsTheFault) {
  MisbehavingPeer peer(GetParam().fault);
  SoakRun run = soakPeer(peer, GetParam().seconds);
  EXPECT_EQ(run.status, exitedWith(1)) << run.out;
  EXPECT_EQ(valueOf(run.result, "result"), "fail") << run.out;
  if (GetParam().failedKey == "fds_after") {
    EXPECT_GT(numberOf(run.result, "fds_after"), numberOf(run.result, "fds_before")) << run.out;
    EXPECT_EQ(valueOf(run.result, "lost"), "0");
    EXPECT_EQ(valueOf(run.result, "corrupted"), "0");
  } else {
    EXPECT_GT(numberOf(run.result, GetParam().failedKey), 0) << run.out;
  }
  EXPECT_NE(run.err.find(GetParam().complaint), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    StandInServers, EchoSoakFaults,
    testing::Values(FaultCase{"NotUpperCased", Fault::kNoUpperCase, "corrupted", "wrong bytes in the echo"},
                    FaultCase{"ByteAdded", Fault::kExtraByte, "corrupted", "came back that were never sent"},
                    FaultCase{"ClosedEarly", Fault::kClosesEarly, "lost", "closed the connection before the whole echo"},
                    FaultCase{"DescriptorsLeaked", Fault::kKeepsConnections, "fds_after", ""},
                    FaultCase{"ParkedByteLost", Fault::kLosesParkedByte, "corrupted", "wrong bytes in the echo", "3"},
                    FaultCase{"ParkedByteCorrupted", Fault::kCorruptsParkedByte, "corrupted",
                              "wrong bytes in the echo", "3"}),
    caseName<FaultCase>);

TEST(EchoSoak, FailsAProgramThatNeverListens) {
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--server-program", "/bin/true", "--seconds", "1"});
  EXPECT_EQ(soak.waitForExit(), exitedWith(1));
  // The harness words it: the command with its port, what it waited for, and
  // how the program ended; once.
  const std::string told = soak.stderrText();
  const std::string prefix = "echo_soak: /bin/true 127.0.0.1 ";
  ASSERT_EQ(told.rfind(prefix, 0), 0u) << told;
  const std::string port = told.substr(prefix.size(), told.find(' ', prefix.size()) - prefix.size());
  EXPECT_EQ(told, prefix + port + " ended before it listened on port " + port + " (exited with status 0)\n");
}

// Ready once it listens, though it prints no banner; started as root too, so
// no permission is relied on.
TEST(EchoSoak, TakesAListeningServerWithoutABannerAsReady) {
  const char* quiet = "exec python3 -c 'import socket,sys\n"
                      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                      "s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(64)\n"
                      "while True:\n c,_=s.accept()\n try:\n  while True:\n   b=c.recv(65536)\n   if not b: break\n"
                      "   c.sendall(b.upper())\n except OSError: pass\n c.close()' \"$@\"\n";
  std::string script = testing::TempDir() + "/quiet_echo_" + std::to_string(getpid());
  {
    std::FILE* file = std::fopen(script.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "#!/bin/sh\n%s", quiet);
    std::fclose(file);
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--server-program", script, "--seconds", "1", "--connections", "1"});
  std::optional<ExitStatus> status = soak.waitForExit(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value());
  // One connection at a time: a server that serves one client at a time passes.
  EXPECT_EQ(valueOf(machineLine(soak.stdoutText(), "soak"), "result"), "pass") << soak.stdoutText() << soak.stderrText();
  unlink(script.c_str());
}

TEST(EchoSoak, SaysOnceWhyAProgramCannotStart) {
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--server-program", "/", "--seconds", "1"});
  EXPECT_EQ(soak.waitForExit(), exitedWith(1));
  EXPECT_EQ(soak.stderrText(), "echo_soak: cannot start /: Permission denied\n");
}

TEST(EchoSoak, TheReportSaysWhereTheTimeWent) {
  MisbehavingPeer peer(Fault::kNone);
  SoakRun run = soakPeer(peer);
  const std::string timeLine = "  time: ";
  const std::size_t at = run.out.find(timeLine);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" s of new sessions, ", at), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" s finishing the sessions still open, ", at), std::string::npos) << run.out;
}

TEST(EchoSoak, WantsAServerToSoak) {
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--seconds", "1"});
  EXPECT_EQ(soak.waitForExit(), exitedWith(1));
  EXPECT_EQ(soak.stderrText().rfind("echo_soak: give either --server-program or --port\nusage: echo_soak", 0), 0u)
      << soak.stderrText();
}

TEST(EchoSoak, RefusesBothWaysOfFindingTheServer) {
  Process soak(UPECHO_ECHO_SOAK_PATH, {"--port", "5", "--server-program", "/bin/true"});
  EXPECT_EQ(soak.waitForExit(), exitedWith(1));
  EXPECT_EQ(soak.stderrText().rfind("echo_soak: --server-program excludes --port\nusage: echo_soak", 0), 0u)
      << soak.stderrText();
}

}  // namespace
}  // namespace upecho::test
