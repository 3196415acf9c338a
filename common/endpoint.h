// Turning the address and port texts of a command line into an IPv4 socket
// address, refusing text that does not name one.
#pragma once

#include <netinet/in.h>

#include <string>

namespace upecho {

// Fills `address` (family, port in network order, IPv4 address) from the
// texts. The address is anything inet_aton reads, classic short forms such as
// 127.1 included; the port is plain decimal digits naming 1 to 65535.
// On refusal returns false and sets `problem` to one line, without newline,
// that names the bad text, e.g.: invalid port "80abc": expected a number from 1 to 65535
bool parseEndpoint(const char* addressText, const char* portText, sockaddr_in& address,
                   std::string& problem);

}  // namespace upecho
