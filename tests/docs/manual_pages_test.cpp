// Each program's manual page lists in EXIT STATUS every status the program
// has: for the servers and the client exactly those of their README table
// (the page's messages are that table, put in by the build), and for every
// program the statuses it really ends with, provoked here. Where the README
// has the messages, the one a program printed is in the table with the status
// it ended with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "net.h"
#include "process.h"
#include "readme_tables.h"

namespace upecho::test {
namespace {

using docs::ReadmeTable;

// Compares the exit statuses listed in the manual pages with those of the README's tables and with
// those the programs really end with. Page sources and the README are read as text; pageStatuses()
// takes the numbers from a page, and readmeTable() gets a table through the docs helpers, which
// have tests of their own here. kPages ties a program to its page and, where there is one, to its
// README table. ProgramEndTest then runs the programs with arguments that make them end, looks the
// status up in the page and, for programs with a README table, the first line of standard error in
// that table.
std::string wholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Records a failure but goes on, so an unreadable file gives an empty string and the callers
  // find no statuses or table in it.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream whole;
  whole << in.rdbuf();
  return whole.str();
}

std::string pageSource(const std::string& page) { return wholeFile(std::string(UPECHO_MAN_SOURCE_DIR) + "/" + page + ".scd"); }

// The statuses of a page's EXIT STATUS section, each written as "*N*" alone
// on its line, in page order.
std::vector<int> pageStatuses(const std::string& page) {
  std::istringstream lines(pageSource(page));
  std::string line;
  // Skips to the heading. If the page has none, this reads to the end, the loop below finds
  // nothing more, and the result is empty.
  while (std::getline(lines, line) && line != "# EXIT STATUS") {
  }
  std::vector<int> statuses;
  static const std::regex kStatusLine(R"(\*([0-9]+)\*)");
  std::smatch match;
  // The next top-level heading ends the section. A line starting with "## " does not begin with "#
  // ", so subsections still belong to it.
  while (std::getline(lines, line) && line.rfind("# ", 0) != 0) {
    // The whole line has to match: "*3*" gives 3, while a line with more text after the number is
    // passed over.
    if (std::regex_match(line, match, kStatusLine)) statuses.push_back(std::stoi(match[1]));
  }
  return statuses;
}

ReadmeTable readmeTable(const std::string& name) {
  ReadmeTable table;
  std::string problem;
  // On failure the problem text is reported and the caller goes on with whatever the table holds.
  EXPECT_TRUE(docs::readTable(wholeFile(UPECHO_README_PATH), name, table, problem)) << problem;
  return table;
}

// Works on its own copy, so callers can compare two lists without regard to order. Duplicates are
// kept: a status listed twice on a page still differs from a table that gives it once.
std::vector<int> sorted(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  return values;
}

std::string programPath(const std::string& program) {
  if (program == "echo_poll") return echoPollPath();
  if (program == "echo_epoll") return echoEpollPath();
  if (program == "echo_uring") return echoUringPath();
  if (program == "client") return clientPath();
  if (program == "echo_load") return UPECHO_ECHO_LOAD_PATH;
  if (program == "echo_soak") return UPECHO_ECHO_SOAK_PATH;
  if (program == "echo_check") return UPECHO_ECHO_CHECK_PATH;
  // An unknown name gives an empty path, which ProgramEndTest takes as "not built here" and skips.
  return "";
}

// Several programs may share a page: the three servers all point to echo_poll.1 and the same
// README table.
struct Page {
  std::string program;
  std::string page;
  std::string readmeTable;  // empty: the page itself holds the messages
};

// GoogleTest prints a parameter through this function; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const Page& page, std::ostream* out) { *out << page.program; }

const std::vector<Page> kPages = {
    {"echo_poll", "echo_poll.1", "servers-messages"},
    {"echo_epoll", "echo_poll.1", "servers-messages"},
    {"echo_uring", "echo_poll.1", "servers-messages"},
    {"client", "client.1", "client-messages"},
    {"echo_load", "echo_load.1", ""},
    {"echo_soak", "echo_soak.1", ""},
    {"echo_check", "echo_check.1", ""},
};

// The name must be in kPages, because the search result is dereferenced directly. A new program
// used in a ProgramEnd row therefore needs its row in kPages as well.
const Page& pageOf(const std::string& program) {
  return *std::find_if(kPages.begin(), kPages.end(), [&](const Page& page) { return page.program == program; });
}

class PageOfReadmeTable : public testing::TestWithParam<Page> {};

TEST_P(PageOfReadmeTable, ListsExactlyTheStatusesOfTheTable) {
  const Page& page = GetParam();
  // The line beginning with ';' is a comment in scdoc, and it names the table the page draws on.
  // The newlines on both sides make the name match as a whole line, so a longer table name with
  // the same beginning does not pass.
  EXPECT_NE(pageSource(page.page).find("\n; README table: " + page.readmeTable + "\n"), std::string::npos)
      << page.page << " does not take its messages from the README's table " << page.readmeTable;
  EXPECT_EQ(sorted(pageStatuses(page.page)), sorted(docs::exitStatuses(readmeTable(page.readmeTable))));
}

// One run per page is enough: echo_epoll and echo_uring have the same page and table as echo_poll.
INSTANTIATE_TEST_SUITE_P(Pages, PageOfReadmeTable,
                         testing::Values(pageOf("echo_poll"), pageOf("client")),
                         [](const testing::TestParamInfo<Page>& row) { return row.param.program; });

TEST(ManualPages, EveryPageHasItsExitStatusSection) {
  // Covers the pages without a README table too. It also keeps the other tests meaningful, since a
  // heading that pageStatuses() fails to find would look like a page with no statuses.
  for (const Page& page : kPages) EXPECT_FALSE(pageStatuses(page.page).empty()) << page.page;
}

// How a README cell reads in scdoc: code in bold, placeholders underlined,
// scdoc's marks escaped everywhere.
TEST(ReadmeTables, CellsBecomeScdoc) {
  struct Case {
    const char* cell;
    const char* scdoc;
  };
  // In the first code row the bold ends before the placeholder and the underline begins there:
  // *...: *_reason_. The '>' of "arguments->" closes no '<', so it stays as it is, while the '*'
  // after it gets a backslash. A backtick without a partner opens no code.
  for (const Case& row : std::vector<Case>{
           {"plain words", "plain words"},
           {"`error in bind socket: <reason>` (the port is taken)", "*error in bind socket: *_reason_ (the port is taken)"},
           {"`expect 3 arguments->./*.exe ip port.`", "*expect 3 arguments->./\\*.exe ip port.*"},
           {"(`kernel.io_uring_disabled`)", "(*kernel.io\\_uring\\_disabled*)"},
           {"a lone ` stays", "a lone ` stays"},
       }) {
    EXPECT_EQ(docs::scdocFromCell(row.cell), row.scdoc) << row.cell;
  }
}

TEST(ReadmeTables, RowsSplitAtBarsOutsideCode) {
  // The bar inside the backticks belongs to the cell, so this row has two cells, not three. The
  // outer bars add no empty cells, and the spaces around a cell are dropped.
  EXPECT_EQ(docs::splitRow("| `a|b` | c |"), (std::vector<std::string>{"`a|b`", "c"}));
  EXPECT_EQ(docs::splitRow("|---|---|"), (std::vector<std::string>{"---", "---"}));
}

TEST(ReadmeTables, StatusesAreTheNumbersOfTheStatusColumn) {
  // Neither the dash nor "killed by SIGPIPE (`$?` is 141)" counts as a status, although the latter
  // contains a number. The second 1 is dropped, which leaves 1 and 255.
  ReadmeTable table{{"message", "status"},
                    {{"`a`", "1"}, {"`b`", "—"}, {"`c`", "255"}, {"`d`", "1"}, {"`e`", "killed by SIGPIPE (`$?` is 141)"}}};
  EXPECT_EQ(docs::exitStatuses(table), (std::vector<int>{1, 255}));
  // A status cell in words becomes a sentence with a capital and a full stop; a dash becomes "The
  // program goes on."
  EXPECT_EQ(docs::scdocFromTable(ReadmeTable{{"message", "status"}, {{"`e`", "killed by SIGPIPE"}, {"`f`", "—"}}}),
            "*e*\n\tKilled by SIGPIPE.\n\n*f*\n\tThe program goes on.\n\n");
}

TEST(ReadmeTables, ARowOfAnotherWidthIsAnError) {
  ReadmeTable table;
  std::string problem;
  // The marker comment names the table, here "t". Its header has two cells and the row one, which
  // must fail with a message that gives the row's width.
  EXPECT_FALSE(docs::readTable("<!-- man: t -->\n| a | b |\n|---|---|\n| x |\n", "t", table, problem));
  EXPECT_NE(problem.find("a row of 1 cells"), std::string::npos) << problem;
  EXPECT_FALSE(docs::readTable("no marker\n", "t", table, problem));
}

// Placeholders of the argument tables, filled in when a case runs.
const std::string kClosedPort = "<port where nothing listens>";
// The placeholders are compared with whole arguments, so one inside a longer argument would reach
// the program unchanged.
const std::string kTakenPort = "<port that a socket of the test holds>";
const std::string kServerPort = "<port of a running echo_epoll>";
const std::string kEchoEpoll = "<echo_epoll>";

// One way to make a program end. The name becomes part of the test's name, so it has to be unique
// within its suite and hold just letters, digits and underscores.
struct ProgramEnd {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string input;  // its standard input, then the end of it
};

void PrintTo(const ProgramEnd& end, std::ostream* out) { *out << end.name; }

std::string caseName(const testing::TestParamInfo<ProgramEnd>& row) { return row.param.name; }

// A listening socket on a loopback port, held for as long as it lives.
struct TakenPort {
  int fd = -1;
  uint16_t port = 0;
  TakenPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `address` is still zero, so the kernel picks a free one at bind.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
      // A constructor cannot return a result, so the failure is recorded here and the port stays
      // 0.
      ADD_FAILURE() << "cannot hold a loopback port";
      return;
    }
    port = localPort(fd);
  }
  ~TakenPort() { close(fd); }
  // A copy would close the same descriptor a second time, by then perhaps one that belongs to
  // something else.
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
};

// A code span of a message cell as a pattern: <reason> and the like stand
// for any text.
std::regex messagePattern(const std::string& code) {
  std::string pattern;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // "error in bind socket: <reason>" becomes "error in bind socket: .*". The index moves to the
    // '>' and the loop steps past it. A '<' with no '>' after it is taken literally.
    if (code[i] == '<' && code.find('>', i) != std::string::npos) {
      pattern += ".*";
      i = code.find('>', i);
      continue;
    }
    // Characters with a meaning in a regex get a backslash, so the dots and stars of a message
    // match just themselves.
    if (std::string("\\^$.|?*+()[]{}").find(code[i]) != std::string::npos) pattern += '\\';
    pattern += code[i];
  }
  return std::regex(pattern);
}

// True if some code span of a row with `status` reads as `message`.
bool tableHasMessage(const ReadmeTable& table, const std::string& message, int status) {
  for (const std::vector<std::string>& row : table.rows) {
    // The first cell holds the message and the second the status. The status is compared as text,
    // so a row with a dash or words there is never chosen.
    if (row[1] != std::to_string(status)) continue;
    const std::string& cell = row[0];
    for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
      std::size_t close = cell.find('`', open + 1);
      if (close == std::string::npos) break;
      if (std::regex_match(message, messagePattern(cell.substr(open + 1, close - open - 1)))) return true;
      // Continues after the closing backtick; otherwise the text between two code spans would be
      // read as a span itself.
      open = close;
    }
  }
  return false;
}

class ProgramEndTest : public testing::TestWithParam<ProgramEnd> {};

TEST_P(ProgramEndTest, IsListedInTheProgramsPage) {
  const ProgramEnd& end = GetParam();
  std::string path = programPath(end.program);
  if (path.empty()) GTEST_SKIP() << end.program << " is not built here";
  // Both objects live until the test returns, so the port stays taken and the server keeps running
  // while the program under test uses them.
  TakenPort taken;
  Server server;
  std::vector<std::string> args = end.args;
  for (std::string& arg : args) {
    if (arg == kClosedPort) arg = std::to_string(freeLoopbackPort());
    if (arg == kTakenPort) arg = std::to_string(taken.port);
    if (arg == kEchoEpoll) arg = echoEpollPath();
    if (arg == kServerPort) {
      // Started for the first argument that needs it and reused by later ones, so most cases run
      // without a server.
      if (!server.process) server = startServer(echoEpollPath(), ProcessOptions{});
      ASSERT_TRUE(server.process);
      arg = std::to_string(server.port);
    }
  }
  Process process(path, args);
  process.writeStdin(end.input);
  // End of input is what lets a program that reads standard input finish; with it left open the
  // client could wait until the time limit.
  process.closeStdin();
  std::optional<ExitStatus> status = process.waitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << end.program << " still runs";
  // A program killed by a signal has no exit code to look up, so that is a failure in itself.
  ASSERT_TRUE(status->exited) << describe(*status);

  const Page& page = pageOf(end.program);
  std::vector<int> listed = pageStatuses(page.page);
  EXPECT_NE(std::find(listed.begin(), listed.end(), status->code), listed.end())
      << end.program << " ended with status " << status->code << ", which " << page.page << " does not list";
  std::string stderrText = process.stderrText();
  // The rest concerns messages: without a README table there is nothing to compare with, and a
  // silent end has no message to find.
  if (page.readmeTable.empty() || stderrText.empty()) return;
  // The first line is the message that counts. If there is no newline, the whole text is taken.
  std::string message = stderrText.substr(0, stderrText.find('\n'));
  EXPECT_TRUE(tableHasMessage(readmeTable(page.readmeTable), message, status->code))
      << "the README's table " << page.readmeTable << " has no message \"" << message << "\" with status "
      << status->code;
}

// Builds twelve cases, four bad starts for each of the three servers: no arguments, a host name in
// place of an address, a port with letters after the digits, and a port already in use.
std::vector<ProgramEnd> serverEnds() {
  std::vector<ProgramEnd> ends;
  for (const char* server : {"echo_poll", "echo_epoll", "echo_uring"}) {
    std::string name = server;
    ends.push_back({name + "_NoArgument", name, {}, ""});
    ends.push_back({name + "_HostName", name, {"localhost", "8000"}, ""});
    ends.push_back({name + "_BadPort", name, {"127.0.0.1", "80abc"}, ""});
    ends.push_back({name + "_PortTaken", name, {"127.0.0.1", kTakenPort}, ""});
  }
  return ends;
}

INSTANTIATE_TEST_SUITE_P(Servers, ProgramEndTest, testing::ValuesIn(serverEnds()),
                         caseName);

// The tools end both ways here, after a refusal and after a finished run. The finished runs are
// kept short, with 0.2 seconds of load without warm-up and one second of soak over 20 connections,
// so they stay well inside the 60-second wait.
INSTANTIATE_TEST_SUITE_P(
    Tools, ProgramEndTest,
    testing::Values(
        ProgramEnd{"client_NothingListening", "client", {"127.0.0.1", kClosedPort}, "hello\n"},
        ProgramEnd{"client_HostName", "client", {"localhost", "8000"}, "hello\n"},
        ProgramEnd{"client_EndOfInput", "client", {"127.0.0.1", kServerPort}, "hello\n"},
        ProgramEnd{"echo_load_NoPort", "echo_load", {}, ""},
        ProgramEnd{"echo_load_NothingListening", "echo_load", {"--port", kClosedPort}, ""},
        ProgramEnd{"echo_load_Measured", "echo_load",
                   {"--port", kServerPort, "--duration", "0.2", "--warmup", "0", "--quiet"}, ""},
        ProgramEnd{"echo_soak_UnknownOption", "echo_soak", {"--no-such-option"}, ""},
        ProgramEnd{"echo_soak_Passed", "echo_soak",
                   {"--server-program", kEchoEpoll, "--seconds", "1", "--connections", "20"}, ""},
        ProgramEnd{"echo_check_NothingListening", "echo_check", {"127.0.0.1", kClosedPort}, ""},
        ProgramEnd{"echo_check_NoArgument", "echo_check", {}, ""}),
    caseName);

}  // namespace
}  // namespace upecho::test
