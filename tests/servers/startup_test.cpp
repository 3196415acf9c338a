// Start-up of both servers: the command line, the endpoint check, bind, banner.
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

// Stands for a free port in the argument tables; filled in when a case runs.
const std::string kAnyFreePort = "<free port>";

std::vector<std::string> withFreePort(std::vector<std::string> args) {
  for (std::string& arg : args) {
    if (arg == kAnyFreePort) arg = std::to_string(freeLoopbackPort());
  }
  return args;
}

struct RefusedStart {
  std::string name;
  std::vector<std::string> args;
  std::string complaint;  // all of standard error
};

void PrintTo(const RefusedStart& value, std::ostream* out) { *out << value.name; }

// Every refusal is the same to the user: one complaint, status 1, no banner.
void expectRefused(const ServerProgram& program, const std::vector<std::string>& args,
                   const std::string& complaint) {
  Process process(program.path, args);
  std::optional<ExitStatus> status = process.waitForExit();
  ASSERT_TRUE(status.has_value()) << program.name << " still runs";
  EXPECT_EQ(describe(*status), describe(exitedWith(1)));
  EXPECT_EQ(process.stderrText(), complaint);
  EXPECT_EQ(process.stdoutText(), "");
}

class RefusedStartTest : public testing::TestWithParam<std::tuple<ServerProgram, RefusedStart>> {};

TEST_P(RefusedStartTest, ComplainsAndExitsWithStatusOne) {
  const auto& [program, refusal] = GetParam();
  expectRefused(program, withFreePort(refusal.args), refusal.complaint);
}

const std::string kUsage =
    "[ARGUMENT ERROR] Incorrect number of arguments provided.\n"
    "Usage: [arguments number error]:expect 3 arguments->./*.exe ip port.\n";

INSTANTIATE_TEST_SUITE_P(Usage, RefusedStartTest,
    testing::Combine(testing::ValuesIn(allServers()), testing::Values(
        RefusedStart{"NoArgument", {}, kUsage},
        RefusedStart{"OneArgument", {"127.0.0.1"}, kUsage},
        RefusedStart{"ThreeArguments", {"127.0.0.1", kAnyFreePort, "extra"}, kUsage})),
    programAndCaseName<RefusedStart>);

std::string badAddress(const std::string& text) {
  return "invalid address \"" + text + "\": expected an IPv4 address such as 127.0.0.1\n";
}

std::string badPort(const std::string& text) {
  return "invalid port \"" + text + "\": expected a number from 1 to 65535\n";
}

INSTANTIATE_TEST_SUITE_P(BadEndpoint, RefusedStartTest,
    testing::Combine(testing::ValuesIn(allServers()), testing::Values(
        RefusedStart{"HostName", {"localhost", kAnyFreePort}, badAddress("localhost")},
        RefusedStart{"Junk", {"junk", kAnyFreePort}, badAddress("junk")},
        RefusedStart{"EmptyAddress", {"", kAnyFreePort}, badAddress("")},
        RefusedStart{"TextAfterAddress", {"127.0.0.1 x", kAnyFreePort}, badAddress("127.0.0.1 x")},
        RefusedStart{"FiveParts", {"127.0.0.0.1", kAnyFreePort}, badAddress("127.0.0.0.1")},
        RefusedStart{"PortZero", {"127.0.0.1", "0"}, badPort("0")},
        RefusedStart{"PortAboveRange", {"127.0.0.1", "65536"}, badPort("65536")},
        RefusedStart{"NegativePort", {"127.0.0.1", "-1"}, badPort("-1")},
        RefusedStart{"SignedPort", {"127.0.0.1", "+80"}, badPort("+80")},
        RefusedStart{"JunkAfterPort", {"127.0.0.1", "80abc"}, badPort("80abc")},
        RefusedStart{"EmptyPort", {"127.0.0.1", ""}, badPort("")},
        RefusedStart{"AddressCheckedFirst", {"localhost", "80abc"}, badAddress("localhost")})),
    programAndCaseName<RefusedStart>);

class StartupTest : public testing::TestWithParam<ServerProgram> {};

TEST_P(StartupTest, RefusesAPortThatIsTaken) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

  expectRefused(GetParam(), {"127.0.0.1", std::to_string(ntohs(address.sin_port))},
                "error in bind socket with ip and port: Address already in use\n");
  close(holder);
}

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
    programAndCaseName<AddressForm>);

INSTANTIATE_TEST_SUITE_P(, StartupTest, testing::ValuesIn(allServers()), programName);

using BannerTest = ServerTest;

TEST_P(BannerTest, IsAllThatComesBeforeAnyClient) {
  EXPECT_EQ(server().stdoutText(), kBanner);
  EXPECT_EQ(server().stderrText(), "");
  Client client(port());
  EXPECT_TRUE(echoes(client, "after the banner"));
}

INSTANTIATE_TEST_SUITE_P(, BannerTest, testing::ValuesIn(allServers()), programName);

}  // namespace
}  // namespace upecho::test
