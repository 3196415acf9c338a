// --run-as USER: the started server runs as USER. echo_check starts itself
// in the server's place with the user's ids as words; that copy sets its
// groups, group id and user id, makes sure root cannot be had back, and
// then becomes the server's command (same process, same pid).
#pragma once

#include <string>
#include <vector>

namespace upecho::check {

// The words that go before the command; false with `problem` set if USER is unknown.
bool runAsPrefix(const std::string& user, std::vector<std::string>& prefix, std::string& problem);

// True if argv is such a start.
bool isRunAsStart(int argc, char* argv[]);

// Drops to the ids and runs the command; returns only on failure, with the status.
int runAsAndExec(char* argv[]);

}  // namespace upecho::check
