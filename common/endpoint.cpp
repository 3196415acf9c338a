/*
 * Turns the texts of an IPv4 address and a port into a filled sockaddr_in, or into a message
 * naming the first of the two that was refused, the address being checked before the port.
 */
#include "endpoint.h"

#include <arpa/inet.h>

#include <cstring>

namespace upecho {
namespace {

bool parsePort(const char* text, in_port_t& port) {
  if (*text == '\0') return false;
  unsigned long value = 0;
  for (const char* digit = text; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*digit - '0');
    // Checked after each digit, so a long row of digits cannot overflow `value`: "65536" is
    // refused at its last digit. Leading zeros pass, "0080" being 80.
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  port = static_cast<in_port_t>(value);
  return true;
}

// inet_aton stops at the first blank and ignores the rest, so "127.0.0.1 junk"
// would pass: refuse blanks before asking it.
bool parseAddress(const char* text, in_addr& address) {
  if (std::strpbrk(text, " \t\n\v\f\r") != nullptr) return false;
  return inet_aton(text, &address) != 0;
}

}  // namespace

bool parseEndpoint(const char* addressText, const char* portText, sockaddr_in& address,
                   std::string& problem) {
  in_addr host{};
  if (!parseAddress(addressText, host)) {
    problem = std::string("invalid address \"") + addressText + "\": expected an IPv4 address such as 127.0.0.1";
    return false;
  }
  in_port_t port = 0;
  if (!parsePort(portText, port)) {
    problem = std::string("invalid port \"") + portText + "\": expected a number from 1 to 65535";
    return false;
  }
  // Reached only when both texts are good, so a refusal leaves the caller's `address` untouched.
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = host;
  return true;
}

}  // namespace upecho
