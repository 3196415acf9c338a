#include "check_options.h"

#include <algorithm>
#include <cstdio>

#include "cases.h"
#include "connect.h"
#include "endpoint.h"
#include "tool_options.h"

namespace upecho::check {
namespace {

constexpr char kSynopsis[] = "echo_check [options] ADDRESS PORT [-- COMMAND [ARG...]]";

constexpr char kDescription[] =
    "Checks an echo server, one case per behaviour, and gives a verdict for each with\n"
    "what was seen. Without COMMAND it checks the server listening on ADDRESS:PORT;\n"
    "with it, it starts COMMAND (which must listen on ADDRESS:PORT), waits at most\n"
    "10 s (--start-wait) for the port to accept connections, watches every process\n"
    "of it through /proc, and stops them all at the end (SIGTERM, then SIGKILL after\n"
    "2 s). Its output is kept in two files of at most 16 MiB each (the rest is\n"
    "counted, not kept), removed after a run where every case passed unless\n"
    "--keep-output is given.";

constexpr char kFooter[] =
    "Cases: echo whole pingpong many burst nonreader slowsender reset halfclose idle,\n"
    "and with COMMAND also idlecpu descriptors alive; --list says what each does and\n"
    "its bounds. Every bound is about being served at all, not about speed: a case\n"
    "fails on a wrong byte, a closed or reset connection, a dead server, or nothing\n"
    "coming back on any of its connections for 10 s (half of --timeout if shorter);\n"
    "one whose correct bytes are still coming at its deadline is slow, shown apart.\n"
    "Exit status: 0 every case passed or was slow, 1 some case failed (or was slow,\n"
    "with --strict), 2 a usage error, 3 the server could not be checked (nothing\n"
    "accepting connections on ADDRESS:PORT, a COMMAND that never did, a busy port),\n"
    "4 a report that could not be written (standard output, --junit FILE), 128 + N\n"
    "interrupted by signal N (SIGINT, SIGTERM, SIGHUP).";

void printCaseList() {
  std::printf("echo_check's cases, in the order they run (--only picks some):\n");
  constexpr std::size_t kIndent = 15;
  const std::string indent(kIndent, ' ');
  auto indented = [&indent](const std::string& text) {
    std::string out;
    for (char c : harness::wrapped(text, 80 - kIndent)) out += c == '\n' ? "\n" + indent : std::string(1, c);
    return out;
  };
  for (const CheckCase& row : checkCases()) {
    const std::string does = std::string(row.does) + (row.startedOnly ? "; with -- COMMAND only" : "");
    std::printf("  %-12s %s\n%s%s\n", row.name, indented(does).c_str(), indent.c_str(),
                indented(std::string("bounds: ") + row.bounds).c_str());
  }
  std::printf("--timeout is each case's own deadline (20 s unless given); --connections is 1000\n"
              "unless given. A case also fails once nothing has come back and no connection\n"
              "was made for 10 s (half of --timeout if that is shorter); one still getting\n"
              "right bytes at its deadline is slow.\n");
}

const CheckCase* caseNamed(const std::string& name) {
  for (const CheckCase& row : checkCases()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// The checks that need the whole command line; empty if it is sound.
std::string problemWith(CheckOptions& options, bool dashes) {
  if (options.address.empty() || options.port.empty()) return "ADDRESS and PORT are needed (or --list)";
  // As the servers read them, so that what starts a server checks it.
  std::string problem;
  if (!parseEndpoint(options.address.c_str(), options.port.c_str(), options.endpoint, problem)) return problem;
  if (dashes && options.command.empty()) return "-- wants a command after it";
  for (const std::string& name : options.only) {
    const CheckCase* row = caseNamed(name);
    if (row == nullptr) return "--only: no case named '" + name + "' (--list shows them)";
    if (row->startedOnly && options.command.empty()) {
      return "--only: case '" + name + "' watches the server's process, so it needs -- COMMAND";
    }
  }
  return {};
}

}  // namespace

int parseCheckOptions(int argc, char* argv[], CheckOptions& options) {
  // What follows "--" is the server's command line, whatever it looks like.
  const auto dashes = std::find_if(argv + 1, argv + argc, [](const char* word) { return std::string(word) == "--"; });
  for (char** word = dashes == argv + argc ? dashes : dashes + 1; word < argv + argc; ++word) {
    options.command.emplace_back(*word);
  }
  CLI::App app{kDescription, "echo_check"};
  harness::useToolStyle(app, kSynopsis);
  app.add_option("ADDRESS", options.address,
                 "the server's IPv4 address, such as 127.0.0.1, read as the servers read it")->type_name("");
  app.add_option("PORT", options.port, "its port, 1 to 65535")->type_name("");
  app.add_option("--expect", options.expect,
                 "upper: a-z come back upper-cased, every other byte unchanged (the default); same: every "
                 "byte unchanged (a plain echo)")
      ->type_name("WHAT")
      ->check(CLI::Validator(
          [](std::string& what) -> std::string {
            return what == "upper" || what == "same" ? "" : "wants upper or same, not '" + what + "'";
          },
          ""));
  app.add_flag("--json", options.json, "one JSON document on standard output instead of the table");
  app.add_option("--junit", options.junitPath,
                 "also write the verdicts as JUnit XML to FILE, put in place only once whole (a device or a FIFO "
                 "is written directly)")
      ->type_name("FILE");
  std::string only;
  CLI::Option* onlyOption =
      app.add_option("--only", only, "run only these cases, in the table's order")->type_name("NAME,...");
  app.add_flag("--strict", options.strict, "a slow case (correct bytes still coming at its deadline) fails the run");
  app.add_flag("--list", options.list, "list the cases, what each does and its bounds, and exit");
  app.add_option("--connections", options.connections,
                 "connections at once in the cases many, burst and idle, 1 to 20000 (default 1000)")
      ->type_name("N")->check(harness::wholeNumberFrom(1, 20000));
  app.add_option("--timeout", options.timeoutSeconds, "each case's deadline in seconds, 1 to 3600 (default 20)")
      ->type_name("S")->check(harness::numberFrom(1, 3600));
  app.add_option("--start-wait", options.startWaitSeconds,
                 "with COMMAND, how long its port may take to accept connections, in seconds, 1 to 600 "
                 "(default 10)")
      ->type_name("S")->check(harness::numberFrom(1, 600));
  app.add_flag("--keep-output", options.keepOutput,
               "with COMMAND, keep its output files even when every case passed");
  app.footer(kFooter);
  const int ended = harness::parseCommandLine(app, static_cast<int>(dashes - argv), argv, kUsageError);
  if (ended >= 0) return ended;
  // Given empty, it names no case: not the same as not given.
  if (onlyOption->count() > 0 && only.empty()) options.only.push_back("");
  for (std::size_t from = 0; !only.empty() && from <= only.size();) {
    const std::size_t comma = std::min(only.find(',', from), only.size());
    options.only.push_back(only.substr(from, comma - from));
    from = comma + 1;
  }
  if (options.list) {
    printCaseList();
    return 0;
  }
  const std::string problem = problemWith(options, dashes != argv + argc);
  if (problem.empty()) return -1;
  harness::writeUsageError(app, problem);
  return kUsageError;
}

}  // namespace upecho::check
