// The placeholders {port} and {address} of the command that starts a server:
// the port echo_check picked (PORT 0, and every student of --class) goes in there.
#pragma once

#include <string>
#include <vector>

namespace upecho::check {

// `command` with every "{port}" and "{address}" in its words replaced.
std::vector<std::string> withPlaceholders(const std::vector<std::string>& command, const std::string& address,
                                          const std::string& port);

}  // namespace upecho::check
