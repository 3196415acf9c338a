/*
 * Runs the echo_check program as a child process and collects its exit status, its two output
 * streams and the port into one CheckRun. checkListening and checkStarted differ in the arguments
 * they build, and both end in run(). checkStarted also repeats the whole run when its port was
 * taken. The other functions keep no state: they build expected text or read files and folders.
 */
#include "check_run.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>

#include "net.h"

namespace upecho::test {
namespace {

// A whole run against a slow server under a sanitizer, with room to spare.
constexpr milliseconds kRunPatience{180000};
constexpr int kPortTries = 3;

CheckRun run(std::vector<std::string> arguments, uint16_t port) {
  Process check(UPECHO_ECHO_CHECK_PATH, arguments);
  std::optional<ExitStatus> status = check.waitForExit(kRunPatience);
  // An EXPECT, so that a timeout still returns a CheckRun: a default status with whatever was
  // printed by then.
  EXPECT_TRUE(status.has_value()) << "echo_check still runs";
  return {status.value_or(ExitStatus{}), check.stdoutText(), check.stderrText(), port};
}

}  // namespace

CheckRun checkListening(uint16_t port, std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"127.0.0.1", std::to_string(port)});
  return run(arguments, port);
}

CheckRun checkStarted(std::vector<std::string> arguments, std::vector<std::string> command) {
  CheckRun outcome;
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    const uint16_t port = freeLoopbackPort();
    std::vector<std::string> words = arguments;
    // The address and port go in twice: before -- for echo_check, and at the end as the command's
    // last two arguments.
    words.insert(words.end(), {"127.0.0.1", std::to_string(port), "--"});
    words.insert(words.end(), command.begin(), command.end());
    words.insert(words.end(), {"127.0.0.1", std::to_string(port)});
    outcome = run(words, port);
    // Status 3 alone does not repeat the run; the error text must also blame the port. After a
    // third loss the last outcome is returned as it is.
    const bool lostThePort = outcome.status == exitedWith(3) &&
                             (outcome.err.find("Address already in use") != std::string::npos ||
                              outcome.err.find("something already accepts connections") != std::string::npos);
    if (!lostThePort) break;
  }
  return outcome;
}

std::vector<std::string> standIn(const std::string& name) {
  const std::string python = ".py";
  // The length is tested first because the subtraction would wrap for a name shorter than ".py".
  if (name.size() <= python.size() || name.compare(name.size() - python.size(), python.size(), python) != 0) {
    return {std::string(UPECHO_CHECK_BUILT_SERVERS_DIR) + "/" + name};
  }
  return {"python3", std::string(UPECHO_CHECK_SERVERS_DIR) + "/" + name};
}

std::string verdictOpening(const std::string& name, bool passed) {
  return "{\"name\": \"" + name + "\", \"passed\": " + (passed ? "true" : "false") + ", \"detail\": \"";
}

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(listing);
  return names;
}

}  // namespace upecho::test
