// Running echo_check as a user would, and reading what it said.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "process.h"

namespace upecho::test {

struct CheckRun {
  ExitStatus status;
  std::string out;
  std::string err;
  uint16_t port = 0;
};

// echo_check ARGUMENTS... 127.0.0.1 PORT, on a server already listening there.
CheckRun checkListening(uint16_t port, std::vector<std::string> arguments);

// echo_check ARGUMENTS... 127.0.0.1 PORT -- COMMAND... 127.0.0.1 PORT, on a
// free port; tried again on another port if the command lost it to someone else.
CheckRun checkStarted(std::vector<std::string> arguments, std::vector<std::string> command);

// A stand-in server of tests/check/servers, as a command: python3 PATH for
// NAME.py, else the program built from NAME.c.
std::vector<std::string> standIn(const std::string& name);

// The JSON verdict of case `name` as echo_check writes it, up to its detail's
// opening quote: {"name": "NAME", "passed": true|false, "detail": "
std::string verdictOpening(const std::string& name, bool passed);

// All of a file's bytes ("" if it cannot be read).
std::string fileText(const std::string& path);

// The names in `directory`, without "." and ".." (none if it cannot be read).
std::set<std::string> entriesOf(const std::string& directory);

}  // namespace upecho::test
