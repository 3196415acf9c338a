// A line far longer than the socket buffers on the way: the server stops
// reading a client that does not take its replies, so a client that only
// sends until the whole line is out would wait on it forever. And a server
// that goes away while such a line is still going out: the part of the reply
// that came back before must not be lost with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "checks.h"
#include "client_session.h"
#include "net.h"

namespace upecho::test {
namespace {

constexpr std::size_t kHugeLineSize = std::size_t{16} << 20;

// The sanitizer's own bookkeeping dwarfs the line.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsTheClientsOwn = false;
#else
constexpr bool kMemoryIsTheClientsOwn = true;
#endif

std::string mixedCaseLine(std::size_t length) {
  const std::string pattern = "Sixteen MiB of Mixed Case, digits 0123456789 and dots... ";
  std::string text;
  text.reserve(length);
  while (text.size() < length) text += pattern;
  text.resize(length);
  return text;
}

// Peak resident memory (VmHWM) in bytes, or 0 if unknown.
std::size_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string field;
  while (status >> field) {
    if (field == "VmHWM:") {
      std::size_t kibibytes = 0;
      status >> kibibytes;
      return kibibytes * 1024;
    }
  }
  return 0;
}

TEST(ClientLongLine, SixteenMebibytesComeBackWholeInLittleMoreThanTheLinesMemory) {
  const Server server = startServer(echoEpollPath());
  ASSERT_NE(server.process, nullptr);
  const std::string port = std::to_string(server.port);
  const std::string line = mixedCaseLine(kHugeLineSize);
  Process client(clientPath(), endpointArgs(server.port));
  client.writeStdin(line + "\n");

  // Input stays open, so the client still runs, waiting at its next prompt.
  const std::string transcript = banner("127.0.0.1", port) + exchange(upper(line)) + kPrompt;
  ASSERT_TRUE(client.waitForStdoutSize(transcript.size()))
      << "only " << client.stdoutText().size() << " of " << transcript.size() << " bytes came";
  if (kMemoryIsTheClientsOwn) {
    // The line itself and a little besides; a second copy of it would not fit.
    const std::size_t peak = peakResidentBytes(client.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kHugeLineSize + kHugeLineSize / 2);
  }
  client.closeStdin();
  const std::optional<ExitStatus> status = client.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, exitedWith(0)) << describe(*status);
  EXPECT_TRUE(client.stdoutText() == transcript + "\n") << "the transcript differs";
  EXPECT_EQ(client.stderrText(), "");
}

const std::string kReplyHeader = "received a message from server.--->:";

// The client has every byte the peer sent (in its socket buffer, if not yet
// taken) once the peer's kernel has none left unacknowledged.
bool peerHasSentEverything(int connection) {
  return eventually([connection] {
    int unacknowledged = 0;
    return ioctl(connection, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  });
}

enum class PeerEnd { kResets, kCloses, kHalfClosesAndReadsOn };

struct VanishingPeerCase {
  const char* name;
  PeerEnd end;
  bool lineGetsOut;
  std::string expectedErr;
};

void PrintTo(const VanishingPeerCase& peer, std::ostream* out) { *out << peer.name; }

const VanishingPeerCase kVanishingPeers[] = {
    {"Resets", PeerEnd::kResets, false, "[error] error in send()"},
    // With the rest of the line unread, the peer's system answers with a reset too.
    {"Closes", PeerEnd::kCloses, false, "[error] error in send()"},
    {"HalfClosesAndReadsOn", PeerEnd::kHalfClosesAndReadsOn, true, "[error] server closed the connection"},
};

class ClientLongLineToAVanishingPeer : public testing::TestWithParam<VanishingPeerCase> {};

// The peer echoes the first MiB of a 32 MiB line, and makes sure the client
// has it before it ends the connection.
TEST_P(ClientLongLineToAVanishingPeer, KeepsTheEchoedMebibyteOnALineOfItsOwn) {
  constexpr std::size_t kEchoed = std::size_t{1} << 20;
  const std::string line = mixedCaseLine(std::size_t{32} << 20);
  const PeerEnd end = GetParam().end;
  ScriptedPeer peer([end, &line](int connection) {
    if (!sendAll(connection, upper(receiveExactly(connection, kEchoed)))) return;
    if (!peerHasSentEverything(connection)) return;
    if (end == PeerEnd::kHalfClosesAndReadsOn) {
      shutdown(connection, SHUT_WR);
      receiveExactly(connection, line.size() - kEchoed);
    }
    // The closing of the connection after this then sends a reset.
    const linger abortive{1, 0};
    if (end == PeerEnd::kResets) setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  });
  const ClientRun run = runClient(endpointArgs(peer.port()), line + "\n");
  // A line that did not get out is not "sended"; what came back of it stands on its own line.
  const std::string sended = GetParam().lineGetsOut ? "sended the message.\n" : "";
  EXPECT_TRUE(run.out == banner("127.0.0.1", std::to_string(peer.port())) + kPrompt + sended +
                             kReplyHeader + upper(line.substr(0, kEchoed)) + "\n")
      << "the transcript differs; " << run.out.size() << " bytes, beginning: " << run.out.substr(0, 200);
  EXPECT_EQ(run.err, GetParam().expectedErr);
  EXPECT_EQ(run.status, exitedWith(1)) << describe(run.status);
}

INSTANTIATE_TEST_SUITE_P(, ClientLongLineToAVanishingPeer, testing::ValuesIn(kVanishingPeers),
                         caseName<VanishingPeerCase>);

// Reads and drops `count` bytes from `fd`, at most kPatience in all.
bool readAndDrop(int fd, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  char buffer[64 * 1024];
  while (count > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, count));
    if (got <= 0) return false;
    count -= static_cast<std::size_t>(got);
  }
  return count == 0;
}

TEST(ClientLongLine, ServerKilledWhileTheLineIsStillGoingOut) {
  const std::string line = mixedCaseLine(std::size_t{32} << 20);
  // Once the test stops reading the server's copy, the server blocks at its
  // next copy and takes no more of the line: the kill finds it still going out.
  int copy[2];
  ASSERT_EQ(pipe2(copy, O_CLOEXEC), 0);
  ServerOptions options;
  options.process.stdoutTo = copy[1];
  options.bannerFrom = copy[0];
  const Server server = startServer(echoEpollPath(), options);
  close(copy[1]);
  Process client(clientPath(), endpointArgs(server.port));
  client.writeStdin(line + "\n");
  // Each copy was written after its chunk was sent back.
  const bool copied = server.process != nullptr && readAndDrop(copy[0], 256 * 1024);
  if (copied) server.process->sendSignal(SIGKILL);
  close(copy[0]);
  ASSERT_TRUE(copied) << "the server did not start, or copied too little";

  const std::optional<ExitStatus> status = client.waitForExit();
  ASSERT_TRUE(status) << "the client still runs";
  EXPECT_EQ(*status, exitedWith(1)) << describe(*status);
  EXPECT_EQ(client.stderrText(), "[error] error in send()");
  const std::string start = banner("127.0.0.1", std::to_string(server.port)) + kPrompt + kReplyHeader;
  const std::string out = client.stdoutText();
  ASSERT_GT(out.size(), start.size() + 1) << "no reply came through: " << out;
  const std::size_t echoed = out.size() - start.size() - 1;
  EXPECT_LT(echoed, line.size());
  EXPECT_TRUE(out == start + upper(line.substr(0, echoed)) + "\n")
      << "the transcript differs; beginning: " << out.substr(0, 200);
}

}  // namespace
}  // namespace upecho::test
