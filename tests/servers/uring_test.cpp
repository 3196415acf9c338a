// What only echo_uring has to get right, in each of its modes: a failed send
// whose linked receive the kernel still holds, receive buffers shared by
// all connections running out, and workers that write to one standard
// output at once; and its worker count refused. Its other refusals to start
// are in startup_test.cpp.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bulk_transfer.h"
#include "server_fixture.h"

namespace upecho::test {
namespace {

using UringTest = ServerTest;

// Each victim's reply fails to go out because the victim has reset; the
// server must close it and keep no descriptor for it, although the receive
// linked behind the failed send completes only as cancelled.
TEST_P(UringTest, FailedSendsLeaveNoDescriptorBehind) {
  Client probe = connectAnnounced();
  const int descriptorsWithOneClient = server().openDescriptors();
  constexpr int kVictims = 50;
  for (int round = 0; round < kVictims; ++round) {
    Client victim = connectAnnounced();
    const std::string announcement = closeAnnouncement(serverFdOf(victim));
    // The reset reaches the server with the request, before it replies.
    ASSERT_TRUE(sendAll(victim.fd(), "doomed request"));
    victim.reset();
    ASSERT_TRUE(server().waitForStdout(announcement));
  }
  EXPECT_TRUE(echoes(probe, "still served"));
  EXPECT_TRUE(eventually([&] { return server().openDescriptors() == descriptorsWithOneClient; }))
      << server().openDescriptors() << " descriptors open, " << descriptorsWithOneClient << " before";
  EXPECT_EQ(server().stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(, UringTest, testing::ValuesIn(uringServers()), caseName<ServerProgram>);

// Builds of echo_uring with eight receive buffers, in each mode.
const ServerProgram kFewBuffers[] = {
    {"echo_uring_few_buffers", UPECHO_ECHO_URING_FEW_BUFFERS_PATH},
    {"echo_uring_few_buffers_coop", UPECHO_ECHO_URING_FEW_BUFFERS_COOP_PATH},
    {"echo_uring_few_buffers_plain", UPECHO_ECHO_URING_FEW_BUFFERS_PLAIN_PATH},
};

using UringBuffersTest = testing::TestWithParam<ServerProgram>;

// More clients send while the server is stopped than it has buffers, so that
// when it goes on, its receives find the buffers all in use: every byte
// still comes back, in order, to its own client.
TEST_P(UringBuffersTest, ServesEveryByteWhenTheReceiveBuffersRunOut) {
  const Server server = startServer(GetParam().path);
  ASSERT_TRUE(server.process);
  constexpr int kClients = 200;
  constexpr int kRounds = 3;
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(server.port);
    ASSERT_TRUE(clients.back().connected()) << "client " << i;
  }
  for (int round = 0; round < kRounds; ++round) {
    server.process->sendSignal(SIGSTOP);
    std::vector<std::string> sent;
    for (int i = 0; i < kClients; ++i) {
      // Its own bytes for every client and round, so a reply sent to the
      // wrong client or in the wrong order shows.
      sent.push_back("client " + std::to_string(i) + " round " + std::to_string(round) + ": " +
                     patternedText(4000));
      ASSERT_TRUE(sendAll(clients[i].fd(), sent.back()));
    }
    server.process->sendSignal(SIGCONT);
    for (int i = 0; i < kClients; ++i) {
      ASSERT_EQ(receiveExactly(clients[i].fd(), sent[i].size()), upper(sent[i])) << "client " << i;
    }
  }
  EXPECT_TRUE(server.process->running());
  EXPECT_EQ(server.process->stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(, UringBuffersTest, testing::ValuesIn(kFewBuffers), caseName<ServerProgram>);

int usableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return CPU_COUNT(&cores);
}

Server startWorkers(const std::string& program, int workers, const std::vector<std::string>& launcher = {}) {
  ServerOptions options;
  options.arguments = {"--workers", std::to_string(workers)};
  options.launcher = launcher;
  return startServer(program, options);
}

// Each client sends only its own byte, so a line with two kinds of byte in
// it, or an announcement cut, shows that two workers' writes got mixed.
TEST(UringWorkers, WriteEveryLineWholeWhenManyWriteAtOnce) {
  const int workers = std::min(usableCores(), 8);
  if (workers < 2) GTEST_SKIP() << "one usable core: no second worker to write at the same time";
  const Server server = startWorkers(echoUringPath(), workers);
  ASSERT_TRUE(server.process);
  const std::string kinds = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kBytesEach = 512 * 1024;
  std::vector<Client> clients;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    clients.emplace_back(server.port);
    ASSERT_TRUE(clients.back().connected()) << "client " << i;
  }
  std::vector<std::thread> senders;
  std::vector<std::string> echoes(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    senders.emplace_back([&, i] {
      const std::string message(kBytesEach, kinds[i]);
      if (sendAll(clients[i].fd(), message)) echoes[i] = receiveExactly(clients[i].fd(), kBytesEach);
    });
  }
  for (std::thread& sender : senders) sender.join();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_TRUE(echoes[i] == upper(std::string(kBytesEach, kinds[i]))) << "client " << i << "'s echo differs";
    clients[i].close();
  }
  ASSERT_TRUE(eventually([&] {
    return countOf(server.process->stdoutText(), "closed connected\n") == kinds.size();
  })) << countOf(server.process->stdoutText(), "closed connected\n") << " closes announced";

  std::map<char, std::size_t> copied;
  std::size_t peers = 0;
  std::size_t closes = 0;
  std::istringstream lines(server.process->stdoutText());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line + "\n", kBanner);
  while (std::getline(lines, line)) {
    if (line.rfind("received from 127.0.0.1:", 0) == 0) {
      ++peers;
      EXPECT_EQ(line.find_first_not_of("0123456789", 24), std::string::npos) << "a torn announcement: " << line;
    } else if (line.rfind("client[sockfd:", 0) == 0) {
      ++closes;
      EXPECT_EQ(line.substr(line.find_first_not_of("0123456789", 14)), "] closed connected")
          << "a torn announcement: " << line;
    } else {
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "a line of two clients' bytes, or torn: "
                                                                    << line.substr(0, 80) << "...";
      EXPECT_LE(line.size(), 1024u);
      copied[line[0]] += line.size();
    }
  }
  EXPECT_EQ(peers, kinds.size());
  EXPECT_EQ(closes, kinds.size());
  for (char kind : kinds) {
    EXPECT_EQ(copied[upper(std::string(1, kind))[0]], kBytesEach) << "the copy of the client that sent " << kind;
  }
  EXPECT_EQ(server.process->stderrText(), "");
}

TEST(UringWorkers, AllEndOnSigint) {
  if (usableCores() < 2) GTEST_SKIP() << "one usable core: one worker only";
  const Server server = startWorkers(echoUringPath(), 2);
  ASSERT_TRUE(server.process);
  Client client(server.port);
  ASSERT_TRUE(echoes(client, "before the interrupt"));
  server.process->sendSignal(SIGINT);
  EXPECT_EQ(server.process->waitForExit(), killedBy(SIGINT));
}

// Eight submission entries, and submissions in the middle of a turn
// refused: clients that arrive while the server is stopped make both
// workers, or one, submit in the middle of a turn. The first that fails
// ends the server, told once.
TEST(UringWorkers, OneThatFailsEndsTheServerWithTheUsualMessage) {
  if (usableCores() < 2) GTEST_SKIP() << "one usable core: one worker only";
  const Server server =
      startWorkers(UPECHO_ECHO_URING_FEW_ENTRIES_PATH, 2, {UPECHO_WITHOUT_IO_URING_PATH, "submit", "EAGAIN"});
  ASSERT_TRUE(server.process);
  server.process->sendSignal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return server.process->state() == 'T'; }));
  std::vector<Client> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back(server.port);
    ASSERT_TRUE(clients.back().connected());
  }
  server.process->sendSignal(SIGCONT);
  EXPECT_EQ(server.process->waitForExit(), exitedWith(255)) << "the server never ended";
  EXPECT_EQ(server.process->stderrText(), "poll error.: Resource temporarily unavailable\n");
}

struct RefusedWorkers {
  std::string name;
  std::string count;  // "MOST+1": one more than this process may run on
};

void PrintTo(const RefusedWorkers& value, std::ostream* out) { *out << value.name; }

using WorkerCountTest = testing::TestWithParam<RefusedWorkers>;

TEST_P(WorkerCountTest, IsRefusedWithStatusOne) {
  const int most = usableCores();
  const std::string count = GetParam().count == "MOST+1" ? std::to_string(most + 1) : GetParam().count;
  Process process(echoUringPath(), {"--workers", count, "127.0.0.1", std::to_string(freeLoopbackPort())});
  std::optional<ExitStatus> status = process.waitForExit();
  ASSERT_TRUE(status.has_value()) << "echo_uring still runs";
  EXPECT_EQ(*status, exitedWith(1));
  EXPECT_EQ(process.stderrText(), "echo_uring: invalid worker count \"" + count +
                                      "\": expected a number from 1 to " + std::to_string(most) +
                                      ", the cores it may run on\n");
  EXPECT_EQ(process.stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(, WorkerCountTest, testing::Values(
    RefusedWorkers{"None", "0"},
    RefusedWorkers{"MoreThanTheCores", "MOST+1"},
    RefusedWorkers{"Negative", "-2"},
    RefusedWorkers{"NotANumber", "two"},
    RefusedWorkers{"Empty", ""}),
    caseName<RefusedWorkers>);

}  // namespace
}  // namespace upecho::test
