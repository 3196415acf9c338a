// The endpoint check on its own: which texts name an IPv4 address and port,
// and what they name. The servers' messages for refused texts are tested
// through the programs themselves.
#include "endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "checks.h"

namespace upecho {
namespace {

using test::caseName;

struct Accepted {
  std::string name;
  std::string address;
  std::string port;
  uint32_t hostAddress;  // host byte order
  uint16_t hostPort;
};

void PrintTo(const Accepted& value, std::ostream* out) { *out << value.name; }

class AcceptedEndpointTest : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedEndpointTest, FillsTheSocketAddress) {
  const Accepted& endpoint = GetParam();
  sockaddr_in address{};
  address.sin_zero[0] = 'x';  // must be cleared
  std::string problem;
  // Stops here on a refusal, since the fields below mean something only after a successful parse;
  // the problem text then tells why.
  ASSERT_TRUE(parseEndpoint(endpoint.address.c_str(), endpoint.port.c_str(), address, problem)) << problem;
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), endpoint.hostAddress);
  EXPECT_EQ(ntohs(address.sin_port), endpoint.hostPort);
  EXPECT_EQ(address.sin_zero[0], 0);
}

INSTANTIATE_TEST_SUITE_P(, AcceptedEndpointTest, testing::Values(
    Accepted{"Dotted", "127.0.0.1", "8000", 0x7f000001, 8000},
    Accepted{"TwoParts", "127.1", "8000", 0x7f000001, 8000},
    Accepted{"Octal", "0177.0.0.01", "8000", 0x7f000001, 8000},
    Accepted{"AllInterfaces", "0.0.0.0", "8000", 0, 8000},
    Accepted{"LowestPort", "127.0.0.1", "1", 0x7f000001, 1},
    Accepted{"HighestPort", "127.0.0.1", "65535", 0x7f000001, 65535},
    Accepted{"LeadingZeros", "127.0.0.1", "008000", 0x7f000001, 8000}),
    caseName<Accepted>);

// A pair with one bad text, and the whole message expected for it.
struct Refused {
  std::string name;
  std::string address;
  std::string port;
  std::string problem;
};

void PrintTo(const Refused& value, std::ostream* out) { *out << value.name; }

class RefusedEndpointTest : public testing::TestWithParam<Refused> {};

TEST_P(RefusedEndpointTest, NamesTheBadText) {
  const Refused& endpoint = GetParam();
  sockaddr_in address{};
  std::string problem;
  // Does not stop the test, so the message is compared even if the pair was wrongly accepted.
  EXPECT_FALSE(parseEndpoint(endpoint.address.c_str(), endpoint.port.c_str(), address, problem));
  EXPECT_EQ(problem, endpoint.problem);
}

// Both endings start with the quote that closes the refused text, so a case appends them straight
// after it: invalid port "0x50": expected a number from 1 to 65535.
const std::string kAddressExpected = "\": expected an IPv4 address such as 127.0.0.1";
const std::string kPortExpected = "\": expected a number from 1 to 65535";

// The other text of each pair is valid, so the message must come from the bad one. 256 is one more
// than a byte holds, and the twenty nines exceed even 64 bits.
INSTANTIATE_TEST_SUITE_P(, RefusedEndpointTest, testing::Values(
    Refused{"TabAfterAddress", "127.0.0.1\t", "8000", "invalid address \"127.0.0.1\t" + kAddressExpected},
    Refused{"PartAboveByte", "127.0.0.256", "8000", "invalid address \"127.0.0.256" + kAddressExpected},
    Refused{"BlankBeforePort", "127.0.0.1", " 80", "invalid port \" 80" + kPortExpected},
    Refused{"PortFarAboveRange", "127.0.0.1", "99999999999999999999", "invalid port \"99999999999999999999" + kPortExpected},
    Refused{"HexadecimalPort", "127.0.0.1", "0x50", "invalid port \"0x50" + kPortExpected}),
    caseName<Refused>);

}  // namespace
}  // namespace upecho
