/*
 * Turns echo_check's command line into a CheckOptions, or into an exit status when there is
 * nothing to run. The words are split at the first "--": those after it become the server's
 * command untouched, those before it go through CLI11, which checks each value by itself. The
 * --only list is then cut into names, --list is answered, and problemWith judges how the options
 * fit together. That last step also fills in the endpoint, so the address and port are ready for
 * use only after a return of -1.
 */
#include "check_options.h"

#include <algorithm>
#include <cstdio>

#include "cases.h"
#include "class_students.h"
#include "connect.h"
#include "endpoint.h"
#include "tool_options.h"

namespace upecho::check {
namespace {

// The seven spaces before the second form are the width of "usage: ", so that both forms line up
// under it.
constexpr char kSynopsis[] =
    "echo_check [options] ADDRESS PORT [-- COMMAND [ARG...]]\n"
    "       echo_check --class FOLDER [options] ADDRESS [-- COMMAND [ARG...]]";

// Figures here are plain text: the 10 s of --start-wait is also told in that option's own help,
// and a new default has to be changed in both.
constexpr char kDescription[] =
    "Checks an echo server, one case per behaviour, and gives a verdict for each with\n"
    "what was seen. Without COMMAND it checks the server listening on ADDRESS:PORT;\n"
    "with it, it starts COMMAND (which must listen on ADDRESS:PORT), waits at most\n"
    "10 s (--start-wait) for the port to accept connections, watches every process\n"
    "of it through /proc, and stops them all at the end (SIGTERM, then SIGKILL after\n"
    "2 s). Its output is kept in two files of at most 16 MiB each (the rest is\n"
    "counted, not kept), removed after a run where every case passed unless\n"
    "--keep-output is given. COMMAND's words {port} and {address} are replaced by\n"
    "PORT and ADDRESS; PORT 0 with COMMAND picks a free port.\n"
    "With --class FOLDER, every subfolder of FOLDER is a student's submission: its\n"
    "server is started with the subfolder's file 'command' (one line of words), or\n"
    "else COMMAND, in that subfolder, on a free port of ADDRESS for each, --jobs at\n"
    "once, each within --limit; the reports go to --reports DIR.";

// The names follow the order of checkCases(), but nothing ties the two together: a new row shows
// up in --list by itself and has to be added here by hand. The same goes for the 1564 descriptors.
constexpr char kFooter[] =
    "Cases: echo whole pingpong many burst crowd nonreader slowsender reset halfclose\n"
    "closeunread churn idle, and with COMMAND also idlecpu children descriptors\n"
    "alive; --list says what each does and its bounds (crowd needs 1564 descriptors:\n"
    "the soft limit is raised to the hard one, which COMMAND inherits). Every bound\n"
    "is about being served at all, not about speed: a case fails on a wrong byte, a\n"
    "closed or reset connection, a dead server, or nothing coming back on any of its\n"
    "connections for 10 s (half of --timeout if shorter); one whose correct bytes are\n"
    "still coming at its deadline is slow, shown apart.\n"
    "Exit status: 0 every case passed or was slow, 1 some case failed (or was slow,\n"
    "with --strict), 2 a usage error, 3 the server could not be checked (nothing\n"
    "accepting connections on ADDRESS:PORT, a COMMAND that never did, a busy port),\n"
    "4 a report that could not be written (standard output, --junit FILE), 128 + N\n"
    "interrupted by signal N (SIGINT, SIGTERM, SIGHUP). With --class: 0 every\n"
    "student was graded (whatever the verdicts), 2 a usage error, 3 FOLDER cannot be\n"
    "read or holds no student, 4 a report that could not be written, 128 + N.";

void printCaseList() {
  std::printf("echo_check's cases, in the order they run (--only picks some):\n");
  // Two spaces, the name padded to 12 and one more space make 15, so wrapped lines start under the
  // text. A name longer than 12 characters would push its first line out of the column.
  constexpr std::size_t kIndent = 15;
  const std::string indent(kIndent, ' ');
  // Wraps to the 65 columns left of 80 and puts the indent after each line break. The first line
  // gets none, because the printf below has already written the name or the indent before it.
  auto indented = [&indent](const std::string& text) {
    std::string out;
    for (char c : harness::wrapped(text, 80 - kIndent)) out += c == '\n' ? "\n" + indent : std::string(1, c);
    return out;
  };
  for (const CheckCase& row : checkCases()) {
    // The suffix comes from the flag, so the row's own text need not mention the condition.
    const std::string does = std::string(row.does) + (row.startedOnly ? "; with -- COMMAND only" : "");
    std::printf("  %-12s %s\n%s%s\n", row.name, indented(does).c_str(), indent.c_str(),
                indented(std::string("bounds: ") + row.bounds).c_str());
  }
  std::printf("--timeout is each case's own deadline (20 s unless given); --connections is 1000\n"
              "unless given. A case also fails once nothing has come back and no connection\n"
              "was made for 10 s (half of --timeout if that is shorter); one still getting\n"
              "right bytes at its deadline is slow.\n");
}

// The match is exact, capitals included. An empty name matches no row and gives null, which is how
// an empty --only is refused.
const CheckCase* caseNamed(const std::string& name) {
  for (const CheckCase& row : checkCases()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// The checks that need the whole command line; empty if it is sound.
// The checks of --class: ADDRESS alone, the reports as files of their own.
std::string classProblem(CheckOptions& options) {
  // Words fill ADDRESS first and PORT second, so a stray second word on a --class command line
  // ends up in the port and is caught by the next check.
  if (options.address.empty()) return "ADDRESS is needed";
  if (!options.port.empty()) return "--class takes no PORT: each student's server gets a free port of its own";
  if (options.json || !options.junitPath.empty()) {
    return "--json and --junit are for one server; --class writes its reports to --reports DIR";
  }
  std::string problem;
  // parseEndpoint wants a port along with the address, and "1" is simply one that is in range. It
  // is cleared again below, since no single port holds for the whole class.
  if (!parseEndpoint(options.address.c_str(), "1", options.endpoint, problem)) return problem;
  options.endpoint.sin_port = 0;
  // A student's files could otherwise plant links where the reports go.
  if (insideFolder(options.reportsDir, options.classFolder)) {
    // The check runs whether or not --reports was given, so the default folder is held to it as
    // well.
    return "--reports " + options.reportsDir + " is inside --class " + options.classFolder +
           ": the reports must go outside the students' folders";
  }
  return {};
}

// Returns the first problem found, so the order of the checks decides which message the user sees.
// `dashes` tells a "--" with nothing after it from no "--" at all, as the command is empty in
// both.
std::string problemWith(CheckOptions& options, bool dashes) {
  const bool classMode = !options.classFolder.empty();
  if (!classMode) {
    // These options have defaults, so their values cannot show whether the user typed them;
    // parseCheckOptions notes in `given` the ones that were.
    for (const char* option : {"--jobs", "--reports", "--limit"}) {
      if (options.given.count(option) > 0) return std::string(option) + " goes with --class";
    }
  }
  if (classMode) {
    const std::string problem = classProblem(options);
    if (!problem.empty()) return problem;
  } else {
    if (options.address.empty() || options.port.empty()) return "ADDRESS and PORT are needed (or --list)";
    // As the servers read them, so that what starts a server checks it;
    // PORT 0 with a command is for echo_check to pick.
    options.pickPort = options.port == "0" && !options.command.empty();
    std::string problem;
    // With 0 and a command, "1" is parsed in its place to get the address checked, and the port
    // goes back to 0 below. Without a command, 0 is handed over as typed.
    if (!parseEndpoint(options.address.c_str(), options.pickPort ? "1" : options.port.c_str(), options.endpoint,
                       problem)) {
      return problem;
    }
    if (options.pickPort) options.endpoint.sin_port = 0;
  }
  if (dashes && options.command.empty()) return "-- wants a command after it";
  // With --class a student's own 'command' file can supply the command, so --run-as makes sense
  // there without COMMAND.
  if (!options.runAs.empty() && options.command.empty() && !classMode) return "--run-as goes with -- COMMAND";
  for (const std::string& name : options.only) {
    const CheckCase* row = caseNamed(name);
    if (row == nullptr) return "--only: no case named '" + name + "' (--list shows them)";
    // A class run starts a server for each student, so there is a process to watch even when no
    // COMMAND is given.
    if (row->startedOnly && options.command.empty() && !classMode) {
      return "--only: case '" + name + "' watches the server's process, so it needs -- COMMAND";
    }
  }
  return {};
}

}  // namespace

// Returns -1 when the run should go ahead, and otherwise the status to exit with, 0 included:
// after --list there is nothing left to do.
int parseCheckOptions(int argc, char* argv[], CheckOptions& options) {
  // What follows "--" is the server's command line, whatever it looks like.
  const auto dashes = std::find_if(argv + 1, argv + argc, [](const char* word) { return std::string(word) == "--"; });
  for (char** word = dashes == argv + argc ? dashes : dashes + 1; word < argv + argc; ++word) {
    options.command.emplace_back(*word);
  }
  CLI::App app{kDescription, "echo_check"};
  harness::useToolStyle(app, kSynopsis);
  // Each option writes straight into its field when the line is parsed; a field whose option is
  // absent keeps the default it came with.
  app.add_option("ADDRESS", options.address,
                 "the server's IPv4 address, such as 127.0.0.1, read as the servers read it")->type_name("");
  app.add_option("PORT", options.port, "its port, 1 to 65535, or 0 with COMMAND: a free one picked and passed in "
                 "as {port}")->type_name("");
  app.add_option("--expect", options.expect,
                 "upper: a-z come back upper-cased, every other byte unchanged (the default); same: every "
                 "byte unchanged (a plain echo)")
      ->type_name("WHAT")
      ->check(CLI::Validator(
          [](std::string& what) -> std::string {
            // To CLI11 an empty string from a validator means the value is accepted, and any other
            // text is the error to show.
            return what == "upper" || what == "same" ? "" : "wants upper or same, not '" + what + "'";
          },
          ""));
  app.add_flag("--json", options.json, "one JSON document on standard output instead of the table");
  app.add_option("--junit", options.junitPath,
                 "also write the verdicts as JUnit XML to FILE, put in place only once whole (a device or a FIFO "
                 "is written directly)")
      ->type_name("FILE");
  // Taken as one word and cut up after parsing. The option's handle is kept because an empty
  // `only` cannot show whether --only was given.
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
  app.add_option("--class", options.classFolder,
                 "grade a whole class: every subfolder of FOLDER is one student's submission")
      ->type_name("FOLDER");
  // The handles of --jobs, --reports and --limit are kept so that their counts can be read once
  // the line is parsed.
  CLI::Option* jobs = app.add_option("--jobs,-j", options.jobs,
                                     "with --class, students checked at once, 1 to 256 (default: a quarter of the "
                                     "cores, at least 1)")
                          ->type_name("N")->check(harness::wholeNumberFrom(1, 256));
  CLI::Option* reports = app.add_option("--reports", options.reportsDir,
                                        "with --class, the folder of the reports, outside FOLDER (default "
                                        "echo_check-reports)")
                             ->type_name("DIR");
  CLI::Option* limit = app.add_option("--limit", options.limitSeconds,
                                      "with --class, each student's whole check in seconds, 1 to 86400 (default "
                                      "180): its server is stopped then, the cases left marked not run")
                           ->type_name("S")->check(harness::numberFrom(1, 86400));
  app.add_option("--run-as", options.runAs,
                 "run the started servers as USER (its groups and ids set before the command starts); for a "
                 "check run as root")
      ->type_name("USER");
  app.footer(kFooter);
  // The length passed stops short of "--", so an option meant for the server's command is never
  // taken for one of echo_check's. A result of 0 or more is already an exit status.
  const int ended = harness::parseCommandLine(app, static_cast<int>(dashes - argv), argv, kUsageError);
  if (ended >= 0) return ended;
  // This must come before problemWith, which reads `given` to refuse these options outside
  // --class.
  if (jobs->count() > 0) options.given.insert("--jobs");
  if (reports->count() > 0) options.given.insert("--reports");
  if (limit->count() > 0) options.given.insert("--limit");
  // Given empty, it names no case: not the same as not given.
  if (onlyOption->count() > 0 && only.empty()) options.only.push_back("");
  // For "echo,many" the first turn takes 0 to 4 and goes on from 5; no comma is left, so min()
  // turns npos into the size 9, the second turn takes "many", and 10 ends the loop. Allowing
  // `from` to equal the size makes "echo," yield a second, empty name, which is then refused
  // rather than ignored.
  for (std::size_t from = 0; !only.empty() && from <= only.size();) {
    const std::size_t comma = std::min(only.find(',', from), only.size());
    options.only.push_back(only.substr(from, comma - from));
    from = comma + 1;
  }
  // Answered before problemWith, so --list needs neither ADDRESS nor PORT.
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
