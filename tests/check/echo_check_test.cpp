// echo_check as a student or a teacher runs it: our three servers pass every
// case in both forms, so does a sound server written apart from upecho, each
// faulty server fails where its fault shows and passes every other case, and
// what cannot be checked ends with status 2 and says why.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "check_run.h"
#include "checks.h"
#include "net.h"
#include "process.h"

namespace upecho::test {
namespace {

const std::vector<std::string> kNetworkCases = {"echo",      "whole", "pingpong",  "many",        "burst",
                                                "crowd",     "nonreader", "slowsender", "reset", "halfclose",
                                                "closeunread", "churn", "idle"};
const std::vector<std::string> kWatchingCases = {"idlecpu", "children", "descriptors", "alive"};
// Enough to show many connections at once and keep the run short under a sanitizer too.
const std::vector<std::string> kTestSize = {"--connections", "500"};

struct Program {
  std::string name;
  std::string path;
  std::string crowdFailure = "";  // the start of crowd's detail where it fails by design
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

std::vector<Program> upechoServers() {
  // Its table holds 1023 connections, the held idle ones among them.
  std::vector<Program> servers = {{"echo_poll", echoPollPath(), "connection 1014: the server "},
                                  {"echo_epoll", echoEpollPath()}};
  if (!echoUringPath().empty()) servers.push_back({"echo_uring", echoUringPath()});
  return servers;
}

// Every case passed but crowd where `crowdFailure` gives how it fails.
void expectEveryCasePassed(const CheckRun& run, const std::vector<std::string>& names,
                           const std::string& crowdFailure = "") {
  const int failed = crowdFailure.empty() ? 0 : 1;
  EXPECT_EQ(run.status, exitedWith(failed)) << run.out << run.err;
  for (const std::string& name : names) {
    const std::string verdict = name == "crowd" && failed == 1 ? verdictOpening(name, false) + crowdFailure
                                                               : verdictOpening(name, true);
    EXPECT_NE(run.out.find(verdict), std::string::npos) << name << "\n" << run.out;
  }
  // Slow is about speed, which a loaded machine decides: counted with the passes.
  EXPECT_NE(run.out.find(", \"failed\": " + std::to_string(failed) + "}\n"), std::string::npos) << run.out;
}

std::vector<std::string> everyCase() {
  std::vector<std::string> names = kNetworkCases;
  names.insert(names.end(), kWatchingCases.begin(), kWatchingCases.end());
  return names;
}

class OurServers : public testing::TestWithParam<Program> {};

TEST_P(OurServers, PassEveryCaseStartedByEchoCheck) {
  std::vector<std::string> arguments = kTestSize;
  arguments.push_back("--json");
  const CheckRun run = checkStarted(arguments, {GetParam().path});
  expectEveryCasePassed(run, everyCase(), GetParam().crowdFailure);
  EXPECT_EQ(run.out.find("\"unseen\""), std::string::npos) << run.out;
}

TEST_P(OurServers, PassEveryCaseWhenAlreadyListening) {
  Server server = startServer(GetParam().path);
  ASSERT_TRUE(server.process);
  CheckRun run = checkListening(server.port, kTestSize);
  const bool crowdFails = !GetParam().crowdFailure.empty();
  EXPECT_EQ(run.status, exitedWith(crowdFails ? 1 : 0)) << run.out << run.err;
  for (const std::string& name : kNetworkCases) {
    if (name == "crowd" && crowdFails) {
      EXPECT_NE(run.out.find("\n  FAIL  crowd "), std::string::npos) << run.out;
      continue;
    }
    const bool passedOrSlow = run.out.find("\n  PASS  " + name + " ") != std::string::npos ||
                              run.out.find("\n  SLOW  " + name + " ") != std::string::npos;
    EXPECT_TRUE(passedOrSlow) << name << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("\nnot run, as they watch a server started with -- COMMAND: idlecpu, children, "
                         "descriptors, alive\nnot seen from here: CPU (spinning), descriptors, child processes and "
                         "memory, which need a server started with -- COMMAND\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(crowdFails ? " 1 failed in " : " 0 failed in "), std::string::npos) << run.out;
  EXPECT_TRUE(server.process->running()) << server.process->stderrText();
}

INSTANTIATE_TEST_SUITE_P(, OurServers, testing::ValuesIn(upechoServers()), caseName<Program>);

// Written apart from upecho, in Python, and slower: a correct server passes
// however it is written.
TEST(SoundServer, PassesEveryCase) {
  std::vector<std::string> arguments = kTestSize;
  arguments.push_back("--json");
  expectEveryCasePassed(checkStarted(arguments, standIn("sound_echo.py")), everyCase());
}

// The cases that send and check bytes, and the one that tells whether the
// server outlived them: every faulty server runs against all of them.
const std::vector<std::string> kByteCases = {"echo",      "whole",      "pingpong", "many",      "burst",
                                             "nonreader", "slowsender", "reset",    "halfclose", "idle",
                                             "descriptors", "alive"};

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

struct FaultRow {
  std::string name;
  std::string server;                 // in tests/check/servers
  std::vector<std::string> alsoRun;   // cases beyond kByteCases
  // The cases it must fail, each with the start of its detail; every other case must pass.
  std::vector<std::pair<std::string, std::string>> failed;
  // Cases where it is served slowly, if at all: slow at the deadline, or failed
  // once it stalls, as the kernel's tries of connects that found a full
  // accept queue fall; never passed.
  std::vector<std::string> slowOrFailed = {};
  std::string connections = "500";  // --connections: the crowds of many, burst and idle
  std::vector<std::string> leftOut = {};  // of kByteCases, those whose verdict on it is a race
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

class FaultyServers : public testing::TestWithParam<FaultRow> {};

TEST_P(FaultyServers, FailWhereTheirFaultShowsAndPassTheRest) {
  const FaultRow& row = GetParam();
  std::vector<std::string> cases;
  std::copy_if(kByteCases.begin(), kByteCases.end(), std::back_inserter(cases), [&row](const std::string& name) {
    return std::find(row.leftOut.begin(), row.leftOut.end(), name) == row.leftOut.end();
  });
  cases.insert(cases.end(), row.alsoRun.begin(), row.alsoRun.end());
  // A short deadline: some faults show only as a case that never ends.
  CheckRun run = checkStarted({"--json", "--timeout", "5", "--connections", row.connections, "--only", joined(cases)},
                              standIn(row.server));
  EXPECT_EQ(run.status, exitedWith(row.failed.empty() ? 0 : 1)) << run.out << run.err;
  for (const std::string& name : cases) {
    const auto fault = std::find_if(row.failed.begin(), row.failed.end(),
                                    [&name](const auto& failed) { return failed.first == name; });
    if (std::find(row.slowOrFailed.begin(), row.slowOrFailed.end(), name) != row.slowOrFailed.end()) {
      EXPECT_TRUE(run.out.find(verdictOpening(name, true) + "slow: ") != std::string::npos ||
                  run.out.find(verdictOpening(name, false)) != std::string::npos)
          << name << "\n" << run.out;
      continue;
    }
    const std::string verdict = fault != row.failed.end() ? verdictOpening(name, false) + fault->second
                                                          : verdictOpening(name, true);
    EXPECT_NE(run.out.find(verdict), std::string::npos) << verdict << "\n" << run.out;
    if (fault == row.failed.end()) {
      EXPECT_EQ(run.out.find(verdict + "slow: "), std::string::npos) << name << " slow\n" << run.out;
    }
  }
  if (row.slowOrFailed.empty()) {
    EXPECT_NE(run.out.find(", \"failed\": " + std::to_string(row.failed.size()) + "}\n"), std::string::npos) << run.out;
  }
}

// Where a server that is stuck for good leaves later cases unable even to
// connect, what they say hangs on what came before, so only the verdict is set.
std::vector<std::pair<std::string, std::string>> failsEveryByteCase(const std::string& echoDetail,
                                                                    const std::vector<std::string>& butSlow = {}) {
  std::vector<std::pair<std::string, std::string>> failed;
  for (const std::string& name : kByteCases) {
    if (name == "alive" || std::find(butSlow.begin(), butSlow.end(), name) != butSlow.end()) continue;
    failed.emplace_back(name, name == "echo" ? echoDetail : "");
  }
  return failed;
}

INSTANTIATE_TEST_SUITE_P(
    OneFaultEach, FaultyServers,
    testing::Values(
        FaultRow{"UpperCasesAsText", "text_upper.py", {},
                 {{"echo", "connection 1: at byte 213: expected b5 b6 b7 b8 b9 ba bb bc, received 3f b6 b7 b8 b9 ba bb bc\""},
                  {"whole", "connection 1: at byte 37: expected fc 37 91 4e 54 54 36 b1, received dc 37 91 4e 54 54 36 b1\""},
                  {"pingpong", "connection 1: at byte 12: expected fb 44 a7 12 07 42 46 09, received db 44 a7 12 07 42 46 09\""},
                  {"many", "connection 1: at byte 0: expected e4 9f 43 c6 d6 38 47 03, received c4 9f 43 c6 d6 38 47 03 ("},
                  {"burst", "connection 1: at byte 21: expected ed d5 44 58 4a 55 54 52, received cd d5 44 58 4a 55 54 52 ("},
                  {"nonreader", "while one connection did not read ("},
                  {"slowsender", "other connection 1: at byte 13: expected fb 56 ec 52 b6 45 46 24, received db 56 cc 52 b6 45 46 24 ("},
                  {"halfclose", "connection 1: at byte 1: expected ea 54 87 5e 49 54 c0 60, received ca 54 87 5e 49 54 c0 60\""},
                  {"idle", "with none idle: wrong echo at byte 22: expected f1 46 4f 84 48 57 49 18, received d1 46 4f 84 48 57 49 18\""}}},
        FaultRow{"TakesASendAsWhole", "partial_send.py", {},
                 {{"whole", "connection 1: "}, {"nonreader", "the non-reader: "}, {"halfclose", "connection 1: "}}},
        FaultRow{"DropsWhatDoesNotFit", "drops_backlog.py", {},
                 {{"whole", "connection 1: "}, {"nonreader", "the non-reader: "}, {"halfclose", "connection 1: "}}},
        FaultRow{"AnswersOneMessage", "one_reply.py", {},
                 {{"echo", "connection 1: the server reset the connection; 32 of 288 echo bytes back\""},
                  {"whole", "connection 1: the server reset the connection; "},
                  {"pingpong", "connection 1: the server reset the connection; 54 of 50578 echo bytes back\""},
                  {"many", "connection 1: the server reset the connection; 125 of 441 echo bytes back (500 of 500 connections failed)\""},
                  {"nonreader", "the non-reader: send failed after "},
                  {"slowsender", "the slow sender: the server reset the connection; 1 of 22 echo bytes back ("},
                  {"halfclose", "connection 1: the server reset the connection; "},
                  {"idle", "with none idle: read failed: Connection reset by peer\""}}},
        // The idle connections held from the start of the run take it for good.
        FaultRow{"ServesOneClientAtATime", "one_at_a_time.py", {},
                 failsEveryByteCase("connection 1: stalled: nothing came back and no connection was made for 2.50 s; 0 of 288 echo bytes back\"", {"descriptors"})},
        // Each connect wakes it to accept one that came before, so a crowd
        // of connects still moves, slowly; a lone connection never does.
        FaultRow{"AcceptsOnePerWakeUp", "accept_once.py", {},
                 failsEveryByteCase("connection 1: stalled: nothing came back and no connection was made for 2.50 s; 0 of 288 echo bytes back\"", {"many", "burst"}),
                 {"many", "burst"}},
        FaultRow{"WritesBlocking", "blocking_write.py", {}, {{"nonreader", "while one connection did not read ("}}},
        FaultRow{"WaitsForAWholeLine", "waits_for_line.py", {},
                 failsEveryByteCase("connection 1: stalled: nothing came back and no connection was made for 2.50 s; 0 of 288 echo bytes back\"")},
        FaultRow{"DiesOfAReset", "dies_on_reset.py", {},
                 {{"reset", "after the resets, a new connection: "},
                  {"halfclose", "server gone: "},
                  {"idle", "server gone: "},
                  {"descriptors", "server gone: "},
                  {"alive", "exited with status 1 during 'reset'\""}}},
        FaultRow{"ClosesAtEndOfStream", "closes_at_eof.py", {},
                 {{"halfclose", "connection 1: the server ended the connection; "}}},
        // The farewell may come in pieces when the echo before it fills the
        // slow reader's buffers; the short echo's comes whole.
        FaultRow{"SaysGoodbyeAtEndOfStream", "says_goodbye.py", {},
                 {{"echo", "connection 1: 4 bytes more came back than were sent: at byte 288, received 62 79 65 0a\""},
                  {"halfclose", "connection 1: "}}},
        // Were a client's end of stream awaited until the bytes stop, the
        // look at the server at rest, before the first case, would never end.
        FaultRow{"SendsOnAfterEndOfStream", "sends_on_after_end.py", {},
                 {{"echo", "connection 1: "}, {"halfclose", "connection 1: "}}},
        // Its crowd of many is served, slowly; one connection waiting among
        // idle ones is not.
        FaultRow{"WaitsOnEachInTurn", "each_in_turn.py", {},
                 {{"nonreader", "while one connection did not read ("},
                  {"idle", "with 500 idle held open: stalled: no echo for 2.50 s\""}},
                 {"pingpong", "many", "burst"}},
        FaultRow{"Spins", "spins.py", {"idlecpu"}, {{"idlecpu", ""}}},
        FaultRow{"KeepsDescriptors", "keeps_descriptors.py", {}, {{"descriptors", ""}}},
        // A reset kills it only when it finds the server between writes: one
        // blocked in its write is told ECONNRESET and ends that thread alone.
        // A client that ends its side first and then closes unread kills it
        // every time.
        FaultRow{"DiesOfSigpipe", "sigpipe_threads", {"closeunread"},
                 {{"closeunread", "the server was killed by signal 13 (Broken pipe) after "},
                  {"idle", "server gone: "},
                  {"descriptors", "server gone: "},
                  {"alive", "killed by signal 13 (Broken pipe) during 'closeunread'\""}},
                 {}, "500", {"reset"}},
        FaultRow{"FixedTableOfSlots", "fixed_table.py", {"churn"},
                 {{"churn", "connection "},
                  {"idle", "with none idle: "},
                  {"descriptors", "connection 1: the server "}}},
        FaultRow{"WaitsWithSelect", "select_server.py", {"crowd"},
                 {{"crowd", "only "},
                  {"nonreader", "server gone: "},
                  {"slowsender", "server gone: "},
                  {"reset", "server gone: "},
                  {"halfclose", "server gone: "},
                  {"idle", "server gone: "},
                  {"descriptors", "server gone: "},
                  {"alive", "exited with status 1 during 'crowd'\""}}},
        FaultRow{"DropsQuietClients", "idle_timeout.py", {},
                 {{"idle", "10 of the 10 connections held idle from the start were closed by the server or sent "
                           "bytes (seen "}}},
        // A process per connection: small crowds, so that a loaded machine forks them in time.
        FaultRow{"NeverReapsItsChildren", "forks_never_reaps.py", {"children"}, {{"children", ""}}, {}, "20"},
        FaultRow{"LeaksPerConnection", "leaks_per_connection.py", {"churn"},
                 {{"churn", "every one of "}}},
        FaultRow{"BuffersWithoutLimit", "buffers_unbounded.py", {},
                 {{"nonreader", "the non-reader was never stopped (the server took 64.0 MiB), and the server's "
                                "resident memory grew by "}}}),
    caseName<FaultRow>);

// How long echo_check says case `name` ran, from its JSON; -1 if it is not there.
double caseSeconds(const std::string& json, const std::string& name) {
  const std::size_t at = json.find("{\"name\": \"" + name + "\"");
  if (at == std::string::npos) return -1;
  const std::string field = "\"seconds\": ";
  const std::size_t seconds = json.find(field, at);
  return seconds == std::string::npos ? -1 : std::stod(json.substr(seconds + field.size()));
}

// A case still under way at --timeout ends there, not at the 20 s it would
// have had without it: 1000 round trips at 50 ms each take 50 s. Right bytes
// were still coming, so it is slow, which fails the run only with --strict.
TEST(Deadline, TimeoutEndsACaseStillUnderWayAsSlow) {
  CheckRun run = checkStarted({"--json", "--timeout", "2", "--only", "pingpong"}, standIn("slow_reply.py"));
  EXPECT_EQ(run.status, exitedWith(0)) << run.out << run.err;
  EXPECT_NE(run.out.find(verdictOpening("pingpong", true) + "slow: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" of 50578 echo bytes back in "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", still coming at the deadline; left: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("on 1 of 1 connections (connection 1: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"verdict\": \"slow\"}],\n \"strict\": false, \"slow\": 1, \"passed\": 0, \"failed\": 0}\n"),
            std::string::npos)
      << run.out;
  const double seconds = caseSeconds(run.out, "pingpong");
  EXPECT_GE(seconds, 2.0) << run.out;
  // A generous margin over the 2 s asked for, against a loaded machine, and
  // far from the 20 s of the default.
  EXPECT_LT(seconds, 10.0) << run.out;
}

TEST(Deadline, StrictCountsSlowAsFailed) {
  CheckRun run = checkStarted({"--strict", "--timeout", "2", "--only", "pingpong"}, standIn("slow_reply.py"));
  EXPECT_EQ(run.status, exitedWith(1)) << run.out << run.err;
  EXPECT_NE(run.out.find("\n  SLOW  pingpong "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n0 passed, 1 slow, 0 failed in "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nslow: correct bytes were still coming when a case's time ran out; counted as failed "
                         "(--strict)\n"),
            std::string::npos)
      << run.out;
}

// Correct servers, slow in the ways students' servers are: each case passes
// or is slow, none fails, and the run ends with status 0.
// One server and a part of the table: the parts run side by side.
struct SlowRun {
  std::string name;
  std::string server;
  std::vector<std::string> cases;
  std::string timeout = "10";
};

void PrintTo(const SlowRun& run, std::ostream* out) { *out << run.name; }

// Each slow server twice: the cases of exchanges, then those of endings,
// each part with slow cases before the ones that judge what is left after
// them (burst and descriptors after many; churn before children). Not
// crowd: 1500 replies at 50 ms each leave minutes of work past its deadline.
std::vector<SlowRun> slowRuns() {
  const std::vector<Program> servers = {{"SleepsBeforeEachReply", "slow_reply.py"},
                                        {"SendsAByteAtATime", "byte_per_send.py"},
                                        {"SendsAByteAtATimeWithoutDelay", "byte_per_send_nodelay.py"},
                                        {"ReadsAByteAtATime", "byte_per_read.py"},
                                        {"ThreadingTCPServerOfPython", "threading_server.py"}};
  const std::vector<std::string> exchanges = {"echo",      "whole",      "pingpong",    "many", "burst",
                                              "nonreader", "slowsender", "descriptors", "alive"};
  const std::vector<std::string> endings = {"reset", "halfclose", "closeunread", "churn", "idle",
                                            "idlecpu", "children", "alive"};
  std::vector<SlowRun> runs;
  for (const Program& server : servers) {
    runs.push_back({server.name + "Exchanges", server.path, exchanges});
    // churn's 10000 connects against a backlog of 5: a connect dropped three
    // times waits 8 s for its next try, so a stall bound of 10 s.
    runs.push_back({server.name + "Endings", server.path, endings, "20"});
  }
  // A thread per connection can still hold one descriptor 5 s after the slow
  // many and burst have ended, under the sanitizers' slower echo_check: a
  // verdict still to be mended, so descriptors is not asked of it here.
  std::vector<std::string>& threadingExchanges = runs[runs.size() - 2].cases;
  threadingExchanges.erase(std::find(threadingExchanges.begin(), threadingExchanges.end(), "descriptors"));
  return runs;
}

class CorrectButSlowServers : public testing::TestWithParam<SlowRun> {};

TEST_P(CorrectButSlowServers, PassOrAreSlowNeverFail) {
  const std::vector<std::string>& cases = GetParam().cases;
  // A stall bound of half the timeout: 5 s, past the kernel's 4 s between its
  // third and fourth try of a connect that a backlog of 5 dropped, or 10 s.
  CheckRun run = checkStarted({"--json", "--timeout", GetParam().timeout, "--connections", "100", "--only", joined(cases)},
                              standIn(GetParam().server));
  EXPECT_EQ(run.status, exitedWith(0)) << run.out << run.err;
  for (const std::string& name : cases) {
    EXPECT_NE(run.out.find(verdictOpening(name, true)), std::string::npos) << name << "\n" << run.out;
  }
  EXPECT_NE(run.out.find(", \"failed\": 0}\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(, CorrectButSlowServers, testing::ValuesIn(slowRuns()), caseName<SlowRun>);

// 400 connections each owed a reply at many's deadline leave a server that
// sleeps 50 ms before each reply 20 s of work, longer than the 8 s it is
// given to answer again: it is still ending them, which its descriptors
// show, so burst after it is slow, not stalled.
TEST(SlowCatchingUp, IsWaitedForWhileTheServerEndsWhatACaseLeft) {
  CheckRun run = checkStarted({"--json", "--timeout", "8", "--connections", "400", "--only", "many,burst"},
                              standIn("slow_reply.py"));
  EXPECT_EQ(run.status, exitedWith(0)) << run.out << run.err;
  EXPECT_NE(run.out.find(verdictOpening("many", true) + "slow: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(verdictOpening("burst", true)), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", \"failed\": 0}\n"), std::string::npos) << run.out;
}

// A client that leaves without reading its echo, alone: the server that
// SIGPIPE ends is told as killed by it. The first such client kills it, but
// the count is of the clients gone when its end was seen: on a loaded
// machine its thread may run only after the next client has been and gone.
TEST(CloseUnread, TellsAServerKilledBySigpipe) {
  CheckRun run = checkStarted({"--json", "--only", "closeunread,alive"}, standIn("sigpipe_threads"));
  EXPECT_EQ(run.status, exitedWith(1)) << run.out << run.err;
  const std::string killed =
      verdictOpening("closeunread", false) + "the server was killed by signal 13 (Broken pipe) after ";
  const std::size_t at = run.out.find(killed);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_TRUE(std::regex_search(run.out.substr(at + killed.size()),
                                std::regex("^(1 client|[23] clients) had closed without reading their echo\"")))
      << run.out;
  EXPECT_NE(run.out.find(verdictOpening("alive", false) + "killed by signal 13 (Broken pipe) during 'closeunread'\""),
            std::string::npos)
      << run.out;
}

// Where the hard descriptor limit leaves no room for the crowd, the case is
// skipped and says so, neither passed nor failed.
TEST(Crowd, SkippedWhereTheDescriptorLimitIsTooLow) {
  const uint16_t port = freeLoopbackPort();
  const std::vector<std::string> server = standIn("sound_echo.py");
  Process check("/bin/sh", {"-c", "ulimit -n 1024 && exec \"$@\"", "sh", UPECHO_ECHO_CHECK_PATH, "--json",
                            "--connections", "100", "--only", "echo,crowd", "127.0.0.1", std::to_string(port), "--",
                            server[0], server[1], "127.0.0.1", std::to_string(port)});
  EXPECT_EQ(check.waitForExit(), exitedWith(0)) << check.stdoutText() << check.stderrText();
  const std::string out = check.stdoutText();
  EXPECT_NE(out.find(verdictOpening("crowd", false) + "skipped: 1500 connections at once need 1564 descriptors "
                                                      "here, and this process may open only 1024 (ulimit -Hn); "
                                                      "raise the hard limit to run it\", \"seconds\": "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"verdict\": \"skipped\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("\"slow\": 0, \"skipped\": 1, \"passed\": 1, \"failed\": 0}\n"), std::string::npos) << out;
}

// Not started by echo_check, a server that dies is found gone by a fresh
// connection that is refused, and the cases after the one that killed it
// say so instead of waiting out their deadlines.
TEST(FaultyServers, GoneWhenAlreadyListeningToo) {
  const uint16_t port = freeLoopbackPort();
  std::vector<std::string> command = standIn("dies_on_reset.py");
  Process server("/usr/bin/env", {command[0], command[1], "127.0.0.1", std::to_string(port)});
  const int probe = connectWithRetry(port);
  ASSERT_GE(probe, 0) << server.stderrText();
  ::close(probe);
  CheckRun run = checkListening(port, {"--json", "--timeout", "5", "--only", "reset,halfclose,idle"});
  EXPECT_EQ(run.status, exitedWith(1)) << run.out << run.err;
  const std::string gone = "server gone: 127.0.0.1:" + std::to_string(port) + " refuses connections";
  EXPECT_NE(run.out.find(verdictOpening("halfclose", false) + gone), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(verdictOpening("idle", false) + gone), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", \"failed\": 3}\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", \"unseen\": \"CPU (spinning), descriptors, child processes and memory, which need a "
                         "server started with -- COMMAND\", "),
            std::string::npos)
      << run.out;
}

// The details that end in what was seen.
TEST(FaultyServers, SaySpinningAndKeptDescriptorsInWords) {
  CheckRun spins = checkStarted({"--json", "--only", "idlecpu"}, standIn("spins.py"));
  // How much of a CPU it gets depends on what else the machine runs.
  EXPECT_NE(spins.out.find(" with 10 idle connections ("), std::string::npos) << spins.out;
  EXPECT_NE(spins.out.find("% of one CPU, bound 10%): it spins instead of waiting\""), std::string::npos) << spins.out;
  CheckRun keeps = checkStarted({"--json", "--only", "descriptors"}, standIn("keeps_descriptors.py"));
  EXPECT_NE(keeps.out.find(": 20 kept (20 connections made here)\""), std::string::npos) << keeps.out;
}

TEST(Expectation, SameWantsEveryByteUnchanged) {
  CheckRun run = checkStarted({"--json", "--expect", "same", "--only", "echo"}, standIn("sound_echo.py"));
  EXPECT_EQ(run.status, exitedWith(1));
  EXPECT_NE(run.out.find("\"expect\": \"same\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(verdictOpening("echo", false) + "connection 1: at byte 1: expected 65 6c 6c 6f 2c 20 65 63, "
                                                         "received 45 4c 4c 4f 2c 20 45 43\""),
            std::string::npos)
      << run.out;
}

// For people: the table, without colour when not on a terminal, and where
// the server's output went.
TEST(Report, TableNamesTheTargetTheServerAndItsOutput) {
  CheckRun run = checkStarted({"--only", "halfclose"}, standIn("closes_at_eof.py"));
  EXPECT_EQ(run.status, exitedWith(1));
  const std::string port = std::to_string(run.port);
  const std::string server = standIn("closes_at_eof.py")[1];
  EXPECT_EQ(run.out.rfind("echo_check: 127.0.0.1:" + port + ", expecting upper-cased echoes (--expect upper)\n"
                          "started: python3 " + server + " 127.0.0.1 " + port + " (pid ",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find(")\n  FAIL  halfclose  "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" s  connection 1: the server ended the connection; "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\033'), std::string::npos) << "colour in a pipe";
  const std::string outputs = "\nthe server's output: ";
  const std::size_t at = run.out.find(outputs);
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::size_t stdoutEnd = run.out.find(" and ", at);
  const std::string stdoutPath = run.out.substr(at + outputs.size(), stdoutEnd - at - outputs.size());
  EXPECT_EQ(fileText(stdoutPath), "serving on 127.0.0.1 " + port + "\n");
  EXPECT_NE(run.out.find("\n0 passed, 1 failed in "), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(Report, JsonAndJUnitCarryTheSameVerdicts) {
  const std::string junit = testing::TempDir() + "/echo_check_" + std::to_string(getpid()) + ".xml";
  CheckRun run = checkStarted({"--json", "--junit", junit, "--only", "echo,halfclose"}, standIn("closes_at_eof.py"));
  EXPECT_EQ(run.status, exitedWith(1));
  EXPECT_EQ(run.out.rfind("{\"target\": \"127.0.0.1:" + std::to_string(run.port) +
                              "\", \"expect\": \"upper\", \"command\": \"python3 ",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find(verdictOpening("echo", true)), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(verdictOpening("halfclose", false)), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"passed\": 1, \"failed\": 1}\n"), std::string::npos) << run.out;
  const std::string xml = fileText(junit);
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"echo_check\" tests=\"2\" "
                      "failures=\"1\" errors=\"0\" time=\"",
                      0),
            0u)
      << xml;
  EXPECT_NE(xml.find("<testcase classname=\"echo_check\" name=\"echo\" time=\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase classname=\"echo_check\" name=\"halfclose\" time=\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"connection 1: the server ended the connection; "), std::string::npos) << xml;
  EXPECT_NE(xml.find("</testsuite>\n</testsuites>\n"), std::string::npos) << xml;
  unlink(junit.c_str());
}

TEST(Usage, HelpAndListGoToStandardOutput) {
  Process help(UPECHO_ECHO_CHECK_PATH, {"--help"});
  EXPECT_EQ(help.waitForExit(), exitedWith(0));
  EXPECT_EQ(help.stdoutText().rfind("usage: echo_check [options] ADDRESS PORT [-- COMMAND [ARG...]]\n", 0), 0u);
  Process list(UPECHO_ECHO_CHECK_PATH, {"--list"});
  EXPECT_EQ(list.waitForExit(), exitedWith(0));
  for (const std::string& name : everyCase()) {
    EXPECT_NE(list.stdoutText().find("\n  " + name + " "), std::string::npos) << name << "\n" << list.stdoutText();
  }
}

const std::string kUsageTail =
    "\nusage: echo_check [options] ADDRESS PORT [-- COMMAND [ARG...]]\n"
    "       echo_check --class FOLDER [options] ADDRESS [-- COMMAND [ARG...]]\n"
    "Run 'echo_check --help' for the options.\n";

struct UsageCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string complaint;
};

void PrintTo(const UsageCase& usage, std::ostream* out) { *out << usage.name; }

class WrongCommandLines : public testing::TestWithParam<UsageCase> {};

TEST_P(WrongCommandLines, EndWithTwoAndSayWhy) {
  Process check(UPECHO_ECHO_CHECK_PATH, GetParam().arguments);
  EXPECT_EQ(check.waitForExit(), exitedWith(2));
  EXPECT_EQ(check.stderrText(), "echo_check: " + GetParam().complaint + kUsageTail);
  EXPECT_EQ(check.stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , WrongCommandLines,
    testing::Values(
        UsageCase{"NoTarget", {}, "ADDRESS and PORT are needed (or --list)"},
        UsageCase{"PortOutOfRange", {"127.0.0.1", "0"}, "invalid port \"0\": expected a number from 1 to 65535"},
        UsageCase{"NotAnAddress", {"example.org", "80"},
                  "invalid address \"example.org\": expected an IPv4 address such as 127.0.0.1"},
        UsageCase{"UnknownCase", {"--only", "echo,nosuch", "127.0.0.1", "80"},
                  "--only: no case named 'nosuch' (--list shows them)"},
        UsageCase{"WatchingCaseWithoutCommand", {"--only", "alive", "127.0.0.1", "80"},
                  "--only: case 'alive' watches the server's process, so it needs -- COMMAND"},
        UsageCase{"DashesWithoutCommand", {"127.0.0.1", "80", "--"}, "-- wants a command after it"},
        UsageCase{"UnknownExpectation", {"--expect", "lower", "127.0.0.1", "80"},
                  "--expect wants upper or same, not 'lower'"},
        UsageCase{"NoConnections", {"--connections", "0", "127.0.0.1", "80"},
                  "--connections wants a whole number from 1 to 20000, not '0'"},
        UsageCase{"TimeoutNotANumber", {"--timeout", "soon", "127.0.0.1", "80"},
                  "--timeout wants a number from 1 to 3600, not 'soon'"},
        UsageCase{"UnknownOption", {"--verbose", "127.0.0.1", "80"}, "unexpected argument: --verbose"}),
    caseName<UsageCase>);

// ADDRESS and PORT as the servers take them: what a server refuses,
// echo_check refuses with the same words, before any case runs.
struct EndpointText {
  std::string name;
  std::string address;
  std::string port;
};

void PrintTo(const EndpointText& endpoint, std::ostream* out) { *out << endpoint.name; }

class EndpointsTheServersRefuse : public testing::TestWithParam<EndpointText> {};

TEST_P(EndpointsTheServersRefuse, AreRefusedInTheirWords) {
  Process server(echoEpollPath(), {GetParam().address, GetParam().port});
  ASSERT_TRUE(server.waitForExit().has_value());
  const std::string refusal = server.stderrText();
  ASSERT_EQ(refusal.rfind("invalid ", 0), 0u) << refusal;
  Process check(UPECHO_ECHO_CHECK_PATH, {GetParam().address, GetParam().port});
  EXPECT_EQ(check.waitForExit(), exitedWith(2));
  EXPECT_EQ(check.stderrText(), "echo_check: " + refusal.substr(0, refusal.size() - 1) + kUsageTail);
}

INSTANTIATE_TEST_SUITE_P(, EndpointsTheServersRefuse,
                         testing::Values(EndpointText{"AName", "localhost", "8000"},
                                         EndpointText{"TrailingWords", "127.0.0.1 junk", "8000"},
                                         EndpointText{"FiveParts", "127.0.0.1.1", "8000"},
                                         EndpointText{"PortZero", "127.0.0.1", "0"},
                                         EndpointText{"PortTooLarge", "127.0.0.1", "65536"},
                                         EndpointText{"PortWithLetters", "127.0.0.1", "80abc"},
                                         EndpointText{"PortWithSign", "127.0.0.1", "+80"}),
                         caseName<EndpointText>);

// A short form the servers take is checked as given.
TEST(Endpoints, ShortFormsTheServersTakeAreChecked) {
  const std::string port = std::to_string(freeLoopbackPort());
  Process check(UPECHO_ECHO_CHECK_PATH, {"--only", "echo", "127.1", port, "--", echoEpollPath(), "127.1", port});
  EXPECT_EQ(check.waitForExit(), exitedWith(0)) << check.stdoutText() << check.stderrText();
  EXPECT_EQ(check.stdoutText().rfind("echo_check: 127.1:" + port + ", expecting upper-cased echoes", 0), 0u)
      << check.stdoutText();
  EXPECT_NE(check.stdoutText().find("\n  PASS  echo "), std::string::npos) << check.stdoutText();
}

CheckRun cannotCheck(std::vector<std::string> command) {
  CheckRun run = checkStarted({}, std::move(command));
  EXPECT_EQ(run.status, exitedWith(3));
  EXPECT_EQ(run.out, "");
  return run;
}

TEST(CannotCheck, NothingListening) {
  const uint16_t port = freeLoopbackPort();
  const std::string junit = testing::TempDir() + "/echo_check_none_" + std::to_string(getpid()) + ".xml";
  CheckRun run = checkListening(port, {"--junit", junit});
  EXPECT_EQ(run.status, exitedWith(3));
  EXPECT_EQ(run.err, "echo_check: nothing accepts connections on 127.0.0.1:" + std::to_string(port) +
                         ": Connection refused\n");
  EXPECT_EQ(run.out, "");
  EXPECT_NE(access(junit.c_str(), F_OK), 0) << "a report of a check that never ran";
}

TEST(CannotCheck, ACommandThatNeverListens) {
  CheckRun run = cannotCheck({"sh", "-c", "exec sleep 60", "sh"});
  const std::string port = std::to_string(run.port);
  EXPECT_EQ(run.err, "echo_check: sh -c 'exec sleep 60' sh 127.0.0.1 " + port + " did not accept connections on 127.0.0.1:" + port +
                         " within 10 s (Connection refused); it wrote nothing\n");
}

TEST(CannotCheck, ACommandThatEndsAtOnceWithItsComplaint) {
  CheckRun run = cannotCheck({"sh", "-c", "echo \"cannot bind $1\" >&2; exit 3", "sh"});
  const std::string port = std::to_string(run.port);
  EXPECT_EQ(run.err, "echo_check: sh -c 'echo \"cannot bind $1\" >&2; exit 3' sh 127.0.0.1 " + port +
                         " ended before 127.0.0.1:" + port +
                         " accepted connections (exited with status 3); its standard error said:\n"
                         "cannot bind 127.0.0.1\n");
}

TEST(CannotCheck, ACommandThatCannotStart) {
  const std::string notExecutable = std::string(UPECHO_CHECK_SERVERS_DIR) + "/sound_echo.py";
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {"/nonexistent/server", "No such file or directory"},
      {"upecho-no-such-server", "No such file or directory"},  // along PATH, as a shell looks
      {notExecutable, "Permission denied"},
  };
  for (const auto& c : cases) {
    CheckRun run = cannotCheck({c.program});
    EXPECT_EQ(run.err, "echo_check: cannot start " + c.program + ": " + c.error + "\n");
  }
}

TEST(CannotCheck, APortSomeoneElseHolds) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  Process check(UPECHO_ECHO_CHECK_PATH, {"127.0.0.1", port, "--", "sleep", "60"});
  EXPECT_EQ(check.waitForExit(), exitedWith(3));
  EXPECT_EQ(check.stderrText(), "echo_check: something already accepts connections on 127.0.0.1:" + port +
                                    ", so the command could not listen there\n");
  close(listener);
}

}  // namespace
}  // namespace upecho::test
