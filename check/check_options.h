// What echo_check is asked to do, from its command line.
#pragma once

#include <netinet/in.h>

#include <set>
#include <string>
#include <vector>

namespace upecho::check {

struct CheckOptions {
  std::string address;
  std::string port;
  sockaddr_in endpoint{};            // ADDRESS and PORT as the servers read them
  std::vector<std::string> command;  // after "--": start this server
  std::string expect = "upper";
  bool json = false;
  std::string junitPath;
  std::vector<std::string> only;     // case names; empty: every case
  bool list = false;
  bool strict = false;               // a slow case fails the run
  int connections = 1000;
  double timeoutSeconds = 20;
  double startWaitSeconds = 10;      // for the started command's port to accept connections
  bool keepOutput = false;           // keep the started server's output files after a run that passed
  bool pickPort = false;             // PORT 0 with COMMAND: echo_check picks a free port
  // --class: every subfolder of this one is a student's submission, checked in turn.
  std::string classFolder;
  int jobs = 0;                      // students checked at once; 0: chosen from the cores
  std::string reportsDir = "echo_check-reports";
  double limitSeconds = 180;         // each student's whole check
  std::string runAs;                 // the user the started servers run as
  std::vector<std::string> startPrefix;  // before the command: what runs it as that user
  std::set<std::string> given;       // the options of --class that were given
};

// Exit status of a usage error.
constexpr int kUsageError = 2;
// Exit status when the server could not be checked: nothing listening, a
// command that never came up, a busy port.
constexpr int kCannotCheck = 3;
// Exit status when a report could not be written (standard output, --junit).
constexpr int kCannotWrite = 4;

// Reads the command line into `options`. Returns -1 to go on, or the status
// to exit with: 0 after --help or --list, kUsageError after telling a usage error.
int parseCheckOptions(int argc, char* argv[], CheckOptions& options);

}  // namespace upecho::check
