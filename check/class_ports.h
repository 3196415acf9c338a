// The port a started server is given when echo_check picks it (PORT 0, and
// every student of --class), and the placeholders {port} and {address} of
// the command that starts it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace upecho::check {

// A port of `address` that nothing holds now: bound with port 0, read back
// and let go. 0 with errno set if none could be had. Another program may take
// it before the server binds it; the caller tries again on a busy port.
uint16_t pickFreePort(sockaddr_in address);

// `command` with every "{port}" and "{address}" in its words replaced.
std::vector<std::string> withPlaceholders(const std::vector<std::string>& command, const std::string& address,
                                          const std::string& port);

}  // namespace upecho::check
