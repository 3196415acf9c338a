// Start-up of every server: the refusals to start, each with how it is
// provoked, and the starts that work (the address forms, the banner).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "server_fixture.h"

namespace upecho::test {
namespace {

// Stand for ports in the argument tables; filled in when a case runs.
const std::string kFreePort = "<free port>";
const std::string kTakenPort = "<port another socket listens on>";

// How a refusal is provoked: the server's arguments, how its process is
// started, and a launcher that runs it (a seccomp filter).
struct Provocation {
  std::vector<std::string> args;
  ProcessOptions process;
  std::vector<std::string> launcher;
};

Provocation byArguments(std::vector<std::string> args) { return {std::move(args), {}, {}}; }

Provocation byFileLimit(rlim_t limit) {
  Provocation provocation = byArguments({"127.0.0.1", kFreePort});
  provocation.process.fileLimit = limit;
  return provocation;
}

#ifdef UPECHO_WITHOUT_IO_URING_PATH
// A seccomp filter makes io_uring's `call` fail with `error`.
Provocation byRefusedIoUring(const std::string& call, const std::string& error) {
  Provocation provocation = byArguments({"127.0.0.1", kFreePort});
  provocation.launcher = {UPECHO_WITHOUT_IO_URING_PATH, call, error};
  return provocation;
}
#endif

enum class Servers { kEvery, kUringOnly };

struct RefusedStart {
  std::string name;
  Servers servers;
  Provocation provokedBy;
  std::string complaint;  // all of standard error
};

void PrintTo(const RefusedStart& value, std::ostream* out) { *out << value.name; }

const std::string kUsage =
    "[ARGUMENT ERROR] Incorrect number of arguments provided.\n"
    "Usage: [arguments number error]:expect 3 arguments->./*.exe ip port.\n";

std::string badAddress(const std::string& text) {
  return "invalid address \"" + text + "\": expected an IPv4 address such as 127.0.0.1\n";
}

std::string badPort(const std::string& text) {
  return "invalid port \"" + text + "\": expected a number from 1 to 65535\n";
}

#ifdef UPECHO_WITHOUT_IO_URING_PATH
std::string uringMissing(const std::string& what) {
  return "echo_uring: " + what + "; echo_epoll serves the same without it\n";
}

const std::string kNoBufferRings =
    "this io_uring has no rings of provided buffers (Linux 5.19 has them), or a seccomp filter refuses "
    "io_uring_register";
#endif

const RefusedStart kRefusals[] = {
    {"NoArgument", Servers::kEvery, byArguments({}), kUsage},
    {"OneArgument", Servers::kEvery, byArguments({"127.0.0.1"}), kUsage},
    {"ThreeArguments", Servers::kEvery, byArguments({"127.0.0.1", kFreePort, "extra"}), kUsage},
    {"HostName", Servers::kEvery, byArguments({"localhost", kFreePort}), badAddress("localhost")},
    {"Junk", Servers::kEvery, byArguments({"junk", kFreePort}), badAddress("junk")},
    {"EmptyAddress", Servers::kEvery, byArguments({"", kFreePort}), badAddress("")},
    {"TextAfterAddress", Servers::kEvery, byArguments({"127.0.0.1 x", kFreePort}), badAddress("127.0.0.1 x")},
    {"FiveParts", Servers::kEvery, byArguments({"127.0.0.0.1", kFreePort}), badAddress("127.0.0.0.1")},
    {"PortZero", Servers::kEvery, byArguments({"127.0.0.1", "0"}), badPort("0")},
    {"PortAboveRange", Servers::kEvery, byArguments({"127.0.0.1", "65536"}), badPort("65536")},
    {"NegativePort", Servers::kEvery, byArguments({"127.0.0.1", "-1"}), badPort("-1")},
    {"SignedPort", Servers::kEvery, byArguments({"127.0.0.1", "+80"}), badPort("+80")},
    {"JunkAfterPort", Servers::kEvery, byArguments({"127.0.0.1", "80abc"}), badPort("80abc")},
    {"EmptyPort", Servers::kEvery, byArguments({"127.0.0.1", ""}), badPort("")},
    {"AddressCheckedFirst", Servers::kEvery, byArguments({"localhost", "80abc"}), badAddress("localhost")},
    {"PortTaken", Servers::kEvery, byArguments({"127.0.0.1", kTakenPort}),
     "error in bind socket with ip and port: Address already in use\n"},
    // A server that could not keep a spare descriptor would later be left
    // with a pending connection it can neither take nor turn away, and would
    // spin on it. Standard streams and the listening socket take all four.
    {"NoRoomForTheSpare", Servers::kEvery, byFileLimit(4),
     "error in reserving a spare descriptor: Too many open files\n"},
#ifdef UPECHO_WITHOUT_IO_URING_PATH
    {"IoUringDisabled", Servers::kUringOnly, byRefusedIoUring("setup", "EPERM"),
     uringMissing("io_uring is not permitted here (kernel.io_uring_disabled, or a seccomp filter): "
                  "Operation not permitted")},
    {"IoUringMissing", Servers::kUringOnly, byRefusedIoUring("setup", "ENOSYS"),
     uringMissing("this kernel has no io_uring, or a seccomp filter hides it: Function not implemented")},
    {"NoBufferRings", Servers::kUringOnly, byRefusedIoUring("register", "EINVAL"),
     uringMissing(kNoBufferRings + ": Invalid argument")},
    {"BufferRingsRefused", Servers::kUringOnly, byRefusedIoUring("register", "EPERM"),
     uringMissing(kNoBufferRings + ": Operation not permitted")},
#endif
};

// Every server with every refusal of its own; echo_uring's in the mode
// that its set-up tries first, as the others do not depend on it.
std::vector<std::tuple<ServerProgram, RefusedStart>> refusalCases() {
  std::vector<std::tuple<ServerProgram, RefusedStart>> cases;
  std::vector<ServerProgram> servers = {pollServer(), epollServer()};
  if (!echoUringPath().empty()) servers.push_back(uringServer());
  for (const ServerProgram& server : servers) {
    for (const RefusedStart& refusal : kRefusals) {
      if (refusal.servers == Servers::kEvery || server.name == "echo_uring") cases.emplace_back(server, refusal);
    }
  }
  return cases;
}

// A socket that listens on a port of its own for as long as it lives.
class PortHolder {
 public:
  PortHolder() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot hold a port";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

class RefusedStartTest : public testing::TestWithParam<std::tuple<ServerProgram, RefusedStart>> {};

// Every refusal is the same to the user: one complaint, status 1, no banner.
TEST_P(RefusedStartTest, ComplainsAndExitsWithStatusOne) {
  const auto& [program, refusal] = GetParam();
  const Provocation& provocation = refusal.provokedBy;
  PortHolder holder;
  std::vector<std::string> args = provocation.launcher;
  std::string run = program.path;
  if (!args.empty()) {
    run = args.front();
    args.erase(args.begin());
    args.push_back(program.path);
  }
  args.insert(args.end(), program.arguments.begin(), program.arguments.end());
  for (std::string arg : provocation.args) {
    if (arg == kFreePort) arg = std::to_string(freeLoopbackPort());
    if (arg == kTakenPort) arg = std::to_string(holder.port());
    args.push_back(arg);
  }
  Process process(run, args, provocation.process);
  std::optional<ExitStatus> status = process.waitForExit();
  ASSERT_TRUE(status.has_value()) << program.name << " still runs";
  EXPECT_EQ(*status, exitedWith(1));
  EXPECT_EQ(process.stderrText(), refusal.complaint);
  EXPECT_EQ(process.stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(, RefusedStartTest, testing::ValuesIn(refusalCases()),
                         caseName<ProgramAnd<RefusedStart>>);

struct AddressForm {
  std::string name;
  std::string text;
};

void PrintTo(const AddressForm& value, std::ostream* out) { *out << value.name; }

class AddressFormTest : public testing::TestWithParam<std::tuple<ServerProgram, AddressForm>> {};

// The classic forms that inet_aton reads, each naming 127.0.0.1.
TEST_P(AddressFormTest, ListensOnTheAddressItNames) {
  const auto& [program, form] = GetParam();
  ServerOptions options;
  options.address = form.text;
  options.arguments = program.arguments;
  Server server = startServer(program.path, options);
  ASSERT_NE(server.process, nullptr) << "no banner";
  ASSERT_EQ(server.process->stdoutText(), kBanner);
  Client client(server.port);
  EXPECT_TRUE(echoes(client, "short form"));
  EXPECT_TRUE(server.process->running()) << server.process->stderrText();
}

INSTANTIATE_TEST_SUITE_P(, AddressFormTest,
    testing::Combine(testing::ValuesIn(allServers()), testing::Values(
        AddressForm{"Dotted", "127.0.0.1"},
        AddressForm{"TwoParts", "127.1"},
        AddressForm{"ThreeParts", "127.0.1"},
        AddressForm{"OneNumber", "2130706433"},
        AddressForm{"Hexadecimal", "0x7f.1"})),
    caseName<ProgramAnd<AddressForm>>);

using BannerTest = ServerTest;

TEST_P(BannerTest, IsAllThatComesBeforeAnyClient) {
  EXPECT_EQ(server().stdoutText(), kBanner);
  EXPECT_EQ(server().stderrText(), "");
  Client client(port());
  EXPECT_TRUE(echoes(client, "after the banner"));
}

INSTANTIATE_TEST_SUITE_P(, BannerTest, testing::ValuesIn(allServers()), caseName<ServerProgram>);

// With no descriptor left for its epoll instance, echo_epoll still starts;
// its first wait then fails for want of one, which ends it.
TEST(EpollWithoutAnInstance, PrintsTheBannerThenEndsAsAFailedWait) {
#ifdef UPECHO_SANITIZED
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's checks of the banner's stream need a pipe, "
                  "and this test leaves the server no descriptor for one";
#endif
  ProcessOptions options;
  // Standard streams, the listening socket and the spare take all five.
  options.fileLimit = 5;
  Process server(echoEpollPath(), {"127.0.0.1", std::to_string(freeLoopbackPort())}, options);
  EXPECT_EQ(server.waitForExit(), exitedWith(255));
  EXPECT_EQ(server.stdoutText(), kBanner);
  EXPECT_EQ(server.stderrText(), "poll error.: Bad file descriptor\n");
}

}  // namespace
}  // namespace upecho::test
