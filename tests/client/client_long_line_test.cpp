// A line far longer than the socket buffers on the way: the server stops
// reading a client that does not take its replies, so a client that only
// sends until the whole line is out would wait on it forever.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

}  // namespace
}  // namespace upecho::test
