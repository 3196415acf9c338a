// The lab sheet's starter server (docs/lab/starter/echo_server.c) is the
// correct server students begin from: echo_check, started form, passes it on
// every case it has.
#include <gtest/gtest.h>

#include <cstdlib>

#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace upecho::test {
namespace {

// A whole default run, under a sanitizer on a busy machine, with room to spare.
constexpr milliseconds kRunPatience{180000};
constexpr int kPortTries = 3;

struct CheckRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

CheckRun runCheck(const std::vector<std::string>& arguments) {
  Process check(UPECHO_ECHO_CHECK_PATH, arguments);
  std::optional<ExitStatus> status = check.waitForExit(kRunPatience);
  EXPECT_TRUE(status.has_value()) << "echo_check still runs";
  return {status.value_or(ExitStatus{}), check.stdoutText(), check.stderrText()};
}

// The starter as the sheet has it checked, `echo_check 127.0.0.1 0 --
// ./echo_server {port}`; again if someone else took the picked port first.
CheckRun checkStarter() {
  CheckRun run;
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    run = runCheck({"127.0.0.1", "0", "--", UPECHO_LAB_STARTER_PATH, "{port}"});
    if (!(run.status == exitedWith(3) && run.err.find("Address already in use") != std::string::npos)) break;
  }
  return run;
}

// The names of `echo_check --list`, each at the start of its entry.
std::set<std::string> listedCases() {
  std::istringstream lines(runCheck({"--list"}).out);
  static const std::regex kEntry(R"(  ([a-z]+)  +\S.*)");
  std::set<std::string> names;
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, match, kEntry)) names.insert(match[1]);
  }
  return names;
}

TEST(LabStarter, PassesEveryCaseOfTheStartedForm) {
#ifdef UPECHO_STARTER_ASAN_OPTIONS
  // For echo_check and the starter it starts, which inherit it.
  setenv("ASAN_OPTIONS", UPECHO_STARTER_ASAN_OPTIONS, 1);
#endif
  const std::set<std::string> listed = listedCases();
  ASSERT_FALSE(listed.empty()) << "echo_check --list named no case";
  const CheckRun run = checkStarter();
  EXPECT_EQ(run.status, exitedWith(0)) << run.out << run.err;

  // A verdict line of the table: "  PASS  echo  0.00 s  detail".
  static const std::regex kVerdict(R"(  ([A-Z]+)  +([a-z]+) +[0-9.]+ s  (.*))");
  std::set<std::string> judged;
  std::istringstream lines(run.out);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, match, kVerdict)) continue;
    judged.insert(match[2]);
    EXPECT_TRUE(match[1] == "PASS" || match[1] == "SLOW") << line;
  }
  EXPECT_EQ(judged, listed) << run.out;
}

}  // namespace
}  // namespace upecho::test
