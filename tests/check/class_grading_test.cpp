// echo_check --class as a teacher runs it: a folder of students, each graded
// on a port of its own, and what it leaves in --reports: the summary table,
// the CSV, each student's JSON and JUnit, and the class's page, read by a
// parser and by a real browser. Also {port}, PORT 0 and the usage errors.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "check_run.h"
#include "net.h"
#include "process.h"

namespace upecho::test {
namespace {

using nlohmann::json;

// Must stay above kSoundEcho, which is built from it when the program starts. The {address} and
// {port} there are left as they are for echo_check to fill in.
const std::string kServers = UPECHO_CHECK_SERVERS_DIR;
const std::string kSoundEcho = "python3 " + kServers + "/sound_echo.py {address} {port}";
// A whole class run against slow and silent servers under a sanitizer.
constexpr milliseconds kClassPatience{180000};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

// A folder under $TMPDIR with the class in class/ and the reports to go in reports/.
struct ClassFolder {
  std::string root;
  // mkdtemp writes the final name over the X's in root itself, so every path is derived from root
  // afterwards. Only class/ is made here; reports/ is left for echo_check to create.
  ClassFolder() {
    const char* scratch = std::getenv("TMPDIR");
    root = std::string(scratch != nullptr ? scratch : "/tmp") + "/class.XXXXXX";
    if (mkdtemp(root.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    mkdir((root + "/class").c_str(), 0755);
  }
  // Removes the whole tree, reports included, so everything must be read while the object lives.
  // Pass it by reference: the destructor of a copy would delete the folder under the original.
  ~ClassFolder() { std::system(("rm -rf '" + root + "'").c_str()); }
  std::string classPath() const { return root + "/class"; }
  std::string reports() const { return root + "/reports"; }
  std::string report(const std::string& name) const { return fileText(reports() + "/" + name); }
  // A student; `command` is the line of its file 'command', none if empty.
  std::string student(const std::string& name, const std::string& command) const {
    // The folder's path is returned so that a caller can put more files beside 'command', as
    // gradeTheClass does with server.py.
    const std::string folder = classPath() + "/" + name;
    mkdir(folder.c_str(), 0755);
    if (!command.empty()) writeFile(folder + "/command", command + "\n");
    return folder;
  }
};

struct ClassRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Grades the class and waits for the end. The options go before ADDRESS, and `fallback` is the
// COMMAND after --; when it is empty the -- is left out too, so a student without a command file
// has nothing to run.
ClassRun gradeClass(const ClassFolder& folder, std::vector<std::string> options,
                    const std::vector<std::string>& fallback = {}) {
  std::vector<std::string> words{"--class", folder.classPath(), "--reports", folder.reports()};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back("127.0.0.1");
  if (!fallback.empty()) words.push_back("--");
  words.insert(words.end(), fallback.begin(), fallback.end());
  Process check(UPECHO_ECHO_CHECK_PATH, words);
  const std::optional<ExitStatus> status = check.waitForExit(kClassPatience);
  EXPECT_TRUE(status.has_value()) << "echo_check --class still runs";
  return {status.value_or(ExitStatus{}), check.stdoutText(), check.stderrText()};
}

// Splits at each single space and knows no quoting: "a b" gives "a" and "b", two spaces in a row
// give an empty word between them, and an empty line gives one empty word.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> split;
  std::size_t from = 0;
  for (std::size_t space; (space = line.find(' ', from)) != std::string::npos; from = space + 1) {
    split.push_back(line.substr(from, space - from));
  }
  split.push_back(line.substr(from));
  return split;
}

// The verdicts of `names`, in that order, joined by commas. A case missing from the document's
// "cases" reads "not run", so a document with only echo passed gives "pass,not run" for echo and
// pingpong. The document must have "cases", because [] on a const json cannot add a missing key.
std::string verdictsOf(const json& document, const std::vector<std::string>& names) {
  std::string verdicts;
  for (const std::string& name : names) {
    std::string verdict = "not run";
    for (const json& done : document["cases"]) {
      if (done["name"] == name) verdict = done["verdict"];
    }
    verdicts += (verdicts.empty() ? "" : ",") + verdict;
  }
  return verdicts;
}

// The students of the class below, in the order of their names.
const std::vector<std::string> kStudents = {"=sum", "correct", "faulty", "nostart", "o<b&\"q'", "silent", "slow"};
// The same as kStudents[4]. Its <, &, \" and ' need escaping in one or another of the report
// formats, while the report files carry the name unchanged.
const std::string kOddName = "o<b&\"q'";

// The class below, graded once for all that is asked of its reports.
struct Graded {
  // Kept together with the run because the reports are read from this folder long after echo_check
  // has ended.
  ClassFolder folder;
  ClassRun run;
  json document(const std::string& student) const {
    // Parsing with exceptions off gives a discarded value for a missing or broken file. That is
    // not an object, so the caller's is_object() check reports it as a test failure.
    return json::parse(folder.report(student + ".json"), nullptr, false);
  }
};

// Sets up one student for each kind of outcome and grades them in a single run. The expected
// values in the functions below depend on these commands and options, so a change here means a
// change there.
void gradeTheClass(Graded& g) {
  const ClassFolder& f = g.folder;
  // Started in its own folder: its server is a file there, named relatively.
  writeFile(f.student("correct", "python3 server.py {address} {port}") + "/server.py",
            fileText(kServers + "/sound_echo.py"));
  // Named by its full path, unlike server.py above, because the server is not in the student's
  // folder.
  f.student("faulty", "python3 " + kServers + "/one_reply.py {address} {port}");
  f.student("slow", "python3 " + kServers + "/slow_reply.py 127.0.0.1 {port}");
  // No such file exists, so python3 exits with status 2 and the port never accepts a connection.
  f.student("nostart", "python3 " + kServers + "/no_such_server.py");
  f.student("silent", "python3 " + kServers + "/never_answers.py {address} {port}");
  // With no command file this student gets kSoundEcho, passed to gradeClass as the fallback, and
  // is expected to pass both cases.
  f.student(kOddName, "");  // the COMMAND after --
  // A command file that leads out of the folder is not followed, nor a linked folder.
  f.student("=sum", "");
  // The target is relative to the =sum folder, so it reaches the command of correct. A refused
  // link does not count as a missing file: this student ends as "no command" and is not given the
  // fallback.
  symlink("../correct/command", (f.classPath() + "/=sum/command").c_str());
  symlink((f.classPath() + "/correct").c_str(), (f.classPath() + "/linked").c_str());
  // A plain file in the class folder is not a student, so neither it nor the linked folder may add
  // a row to the reports.
  writeFile(f.classPath() + "/README", "not a student\n");
  // Seven jobs let all seven students be graded at once. With --only, every student has exactly
  // two cases, which gives the two verdict columns and the counts adding up to 2 in the expected
  // reports.
  g.run = gradeClass(f, {"--jobs", "7", "--only", "echo,pingpong", "--timeout", "10", "--start-wait", "60"},
                     words(kSoundEcho));
}

// The exit status is 0 although students failed: grading the class succeeded.
void EndsWithZeroAndAProgressLineAndARowPerStudent(const Graded& g) {
  EXPECT_EQ(g.run.status, exitedWith(0)) << g.run.err;
  EXPECT_NE(g.run.err.find("echo_check: skipped " + g.folder.classPath() + "/linked: a symbolic link, not followed\n"),
            std::string::npos)
      << g.run.err;
  // Students may finish in any order, so only the counters from [1/7] to [7/7] are looked for, not
  // which name follows each.
  for (std::size_t done = 1; done <= kStudents.size(); ++done) {
    EXPECT_NE(g.run.out.find("[" + std::to_string(done) + "/7] "), std::string::npos) << g.run.out;
  }
  EXPECT_NE(g.run.out.find("] faulty: 0 passed, 0 slow, 2 failed, 0 not run in "), std::string::npos) << g.run.out;
  // In each row passed, slow, failed and not run add up to the two cases. A slow case is not
  // counted as passed, hence 1 and 1 for the student slow.
  const std::string table =
      "student  passed  slow failed not run  failed cases\n"
      "=sum          0     0      0       2  (not checked: no command)\n"
      "correct       2     0      0       0\n"
      "faulty        0     0      2       0  echo,pingpong\n"
      "nostart       0     0      0       2  (not checked: never listened)\n"
      "o<b&\"q'       2     0      0       0\n"
      "silent        0     0      2       0  echo,pingpong\n"
      "slow          1     1      0       0\n";
  EXPECT_NE(g.run.out.find(table), std::string::npos) << g.run.out;
}

void WritesTheCsvWithOneLinePerStudent(const Graded& g) {
  // The file is compared whole, so an extra line would fail too. Lines end in CRLF. The name =sum
  // gets a leading apostrophe, which keeps a spreadsheet from reading it as a formula, and
  // o<b&\"q' is put in quotes with its own quote doubled.
  EXPECT_EQ(g.folder.report("summary.csv"),
            "student,passed,slow,failed,not run,unchecked,echo,pingpong\r\n"
            "'=sum,0,0,0,2,no command,not run,not run\r\n"
            "correct,2,0,0,0,,pass,pass\r\n"
            "faulty,0,0,2,0,,fail,fail\r\n"
            "nostart,0,0,0,2,never listened,not run,not run\r\n"
            "\"o<b&\"\"q'\",2,0,0,0,,pass,pass\r\n"
            "silent,0,0,2,0,,fail,fail\r\n"
            "slow,1,1,0,0,,pass,slow\r\n");
}

void WritesEachStudentsJsonWithItsVerdictsOrWhyNone(const Graded& g) {
  // In the order of kStudents, each entry giving echo and then pingpong.
  const std::vector<std::string> verdicts = {"not run,not run", "pass,pass", "fail,fail", "not run,not run",
                                             "pass,pass", "fail,fail", "pass,slow"};
  for (std::size_t i = 0; i < kStudents.size(); ++i) {
    const json doc = g.document(kStudents[i]);
    // Checked before any indexing. A failed ASSERT leaves only this function, and the other checks
    // of the same run go on.
    ASSERT_TRUE(doc.is_object()) << kStudents[i];
    EXPECT_EQ(doc["student"], kStudents[i]);
    EXPECT_EQ(verdictsOf(doc, {"echo", "pingpong"}), verdicts[i]) << kStudents[i] << "\n" << doc.dump(1);
  }
  const json silent = g.document("silent");
  // rfind with position 0 can match only at the start, so this tests the opening of the detail and
  // leaves the rest open. The same form is used for the other long texts here.
  EXPECT_EQ(silent["cases"][0]["detail"].get<std::string>().rfind("connection 1: stalled: nothing came back and no connection was made for 5.00 s", 0), 0u) << silent.dump(1);
  const json nostart = g.document("nostart");
  // The port is picked during the run, so the expected reason is built from the one the document
  // names.
  const std::string port = std::to_string(nostart["port"].get<int>());
  EXPECT_EQ(nostart["unchecked"], "never listened");
  EXPECT_EQ(nostart["reason"].get<std::string>().rfind("python3 " + kServers + "/no_such_server.py ended before 127.0.0.1:" +
                                                       port + " accepted connections (exited with status 2); its standard error said:", 0),
            0u)
      << nostart.dump(1);
  EXPECT_EQ(nostart["not_run"], json::parse(R"(["echo", "pingpong"])"));
  // This is the student =sum, whose command file is a link; the linked folder has no document at
  // all.
  const json linked = g.document("=sum");
  EXPECT_EQ(linked["unchecked"], "no command");
  EXPECT_EQ(linked["reason"], "its file 'command' is a symbolic link, not followed");
  // Each on a port of its own, passed in through {port}.
  EXPECT_NE(g.document("correct")["port"], g.document("slow")["port"]);
  // Both placeholders must be filled in. The comparison stops at "(pid " because the number after
  // it differs from run to run.
  EXPECT_EQ(g.document("correct")["command"].get<std::string>().rfind(
                "python3 server.py 127.0.0.1 " + std::to_string(g.document("correct")["port"].get<int>()) + " (pid ", 0),
            0u);
}

void WritesEachStudentsJunitSuiteWithTheCasesNotRunSkipped(const Graded& g) {
  // The file name holds the student's name as it is, while the suite's name attribute inside must
  // be escaped: < becomes &lt;, & becomes &amp;, and the two quotes &quot; and &apos;.
  const std::string odd = g.folder.report(kOddName + ".junit.xml");
  EXPECT_NE(odd.find("<testsuite name=\"o&lt;b&amp;&quot;q&apos;\" tests=\"2\" failures=\"0\" errors=\"0\" skipped=\"0\""),
            std::string::npos)
      << odd;
  // A server that never listened gives two skipped cases, not failures or errors, and each skipped
  // element tells the reason.
  const std::string nostart = g.folder.report("nostart.junit.xml");
  EXPECT_NE(nostart.find("<testsuite name=\"nostart\" tests=\"2\" failures=\"0\" errors=\"0\" skipped=\"2\""),
            std::string::npos)
      << nostart;
  EXPECT_NE(nostart.find("<testcase classname=\"nostart\" name=\"pingpong\" time=\"0.000\">\n      <skipped message=\"not run: python3 "),
            std::string::npos)
      << nostart;
  const std::string faulty = g.folder.report("faulty.junit.xml");
  EXPECT_NE(faulty.find("<testcase classname=\"faulty\" name=\"echo\""), std::string::npos) << faulty;
  EXPECT_NE(faulty.find("<failure message=\"connection 1: the server"), std::string::npos) << faulty;
}

void KeepsTheServersOutputOnlyOfStudentsWithAFailure(const Graded& g) {
  // These eight names and two files for each of the seven students make 22 entries. Comparing the
  // whole set also shows that no output was kept for =sum, correct, slow or the oddly named
  // student. The output of nostart is kept although its cases count as not run, not failed.
  std::set<std::string> expected = {"summary.csv",   "class.html",    "faulty.stdout",  "faulty.stderr",
                                    "silent.stdout", "silent.stderr", "nostart.stdout", "nostart.stderr"};
  for (const std::string& student : kStudents) expected.insert({student + ".json", student + ".junit.xml"});
  EXPECT_EQ(entriesOf(g.folder.reports()), expected);
  // The JSON must name the very path at which the kept output lies.
  EXPECT_EQ(g.document("faulty")["stderr"], g.folder.reports() + "/faulty.stderr");
  // What a server that never came up said is there to read.
  EXPECT_EQ(g.document("nostart")["stderr"], g.folder.reports() + "/nostart.stderr");
  EXPECT_NE(g.folder.report("nostart.stderr").find("no_such_server.py"), std::string::npos);
}

void WritesAPageWithACellPerCaseAndEveryNameEscaped(const Graded& g) {
  const std::string page = g.folder.report("class.html");
  // The raw name must appear nowhere in the page, and the page must load no script or stylesheet
  // from outside itself.
  EXPECT_EQ(page.find("o<b"), std::string::npos);
  EXPECT_EQ(page.find("<script src"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  // Reads the page through an HTML parser, which undoes the escaping, so names and details can be
  // compared with their plain values.
  Process parse("/usr/bin/env", {"python3", kServers + "/../page_cells.py", g.folder.reports() + "/class.html"});
  ASSERT_EQ(parse.waitForExit(), exitedWith(0)) << parse.stderrText();
  const json rows = json::parse(parse.stdoutText(), nullptr, false);
  ASSERT_TRUE(rows.is_array()) << parse.stdoutText();
  ASSERT_EQ(rows.size(), kStudents.size());
  // One entry per student in the order of kStudents, with the classes of the two cells. The class
  // is "notrun" in one word, since a space would make two classes of it.
  const std::vector<std::string> classes = {"notrun notrun", "pass pass", "fail fail", "notrun notrun",
                                            "pass pass", "fail fail", "pass slow"};
  for (std::size_t i = 0; i < kStudents.size(); ++i) {
    EXPECT_EQ(rows[i]["student"], kStudents[i]);
    std::string seen;
    for (const json& cell : rows[i]["cells"]) {
      // Drops the leading "verdict " that every cell's class carries: "verdict fail" adds "fail"
      // to the row's text.
      seen += (seen.empty() ? "" : " ") + cell["class"].get<std::string>().substr(std::string("verdict ").size());
    }
    EXPECT_EQ(seen, classes[i]) << kStudents[i];
  }
  // Row 2 is faulty and its cell 0 is echo. The tooltip must equal the detail in the JSON, which
  // shows that both reports tell the same thing.
  EXPECT_EQ(rows[2]["cells"][0]["title"], g.document("faulty")["cases"][0]["detail"]);
  EXPECT_EQ(rows[2]["cells"][0]["text"], "\u2717 FAIL");
  EXPECT_EQ(rows[6]["cells"][1]["text"], "~ slow");
  EXPECT_EQ(rows[0]["note"], "no command: its file 'command' is a symbolic link, not followed");
}

// The class is graded once, since a run takes long, and six functions then check what it left.
// They only read, so their order does not matter, but gradeTheClass must come first. Each
// SCOPED_TRACE adds the function's name to its failures.
TEST(GradedClass, GradesEveryStudentIntoItsReports) {
  Graded g;
  gradeTheClass(g);
  {
    SCOPED_TRACE("EndsWithZeroAndAProgressLineAndARowPerStudent");
    EndsWithZeroAndAProgressLineAndARowPerStudent(g);
  }
  {
    SCOPED_TRACE("WritesTheCsvWithOneLinePerStudent");
    WritesTheCsvWithOneLinePerStudent(g);
  }
  {
    SCOPED_TRACE("WritesEachStudentsJsonWithItsVerdictsOrWhyNone");
    WritesEachStudentsJsonWithItsVerdictsOrWhyNone(g);
  }
  {
    SCOPED_TRACE("WritesEachStudentsJunitSuiteWithTheCasesNotRunSkipped");
    WritesEachStudentsJunitSuiteWithTheCasesNotRunSkipped(g);
  }
  {
    SCOPED_TRACE("KeepsTheServersOutputOnlyOfStudentsWithAFailure");
    KeepsTheServersOutputOnlyOfStudentsWithAFailure(g);
  }
  {
    SCOPED_TRACE("WritesAPageWithACellPerCaseAndEveryNameEscaped");
    WritesAPageWithACellPerCaseAndEveryNameEscaped(g);
  }
}

// The page as a browser runs it: its script counts the rows, and a cell named
// in the address's fragment shows its detail as a click does.
TEST(ClassPage, OpensInABrowserWhereACellShowsItsDetail) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/chromium (Debian package chromium)";
  ClassFolder folder;
  // No command and no fallback is given, so this student is not checked. It comes first by name,
  // which makes faulty row 1.
  folder.student("a<b", "");
  folder.student("faulty", "python3 " + kServers + "/one_reply.py {address} {port}");
  const ClassRun run = gradeClass(folder, {"--only", "echo", "--start-wait", "60"});
  ASSERT_EQ(run.status, exitedWith(0)) << run.err;
  // Rows and cells count from 0, so #c1-0 is the echo cell of faulty. --dump-dom prints the
  // document after the page's script has run, and the browser's profile lies in the scratch folder
  // so that it is removed with it.
  Process browser("/usr/bin/chromium",
                  {"--headless", "--disable-gpu", "--no-sandbox", "--user-data-dir=" + folder.root + "/browser",
                   "--dump-dom", "file://" + folder.reports() + "/class.html#c1-0"});
  ASSERT_EQ(browser.waitForExit(milliseconds(120000)), exitedWith(0)) << browser.stderrText();
  const std::string dom = browser.stdoutText();
  // A student that was not checked is counted apart and not as one without a failure, hence 0, 1
  // and 1.
  EXPECT_NE(dom.find("<p id=\"totals\">2 students: 0 without a failure, 1 with a failure, 1 not checked</p>"),
            std::string::npos)
      << dom;
  const json faulty = json::parse(folder.report("faulty.json"), nullptr, false);
  const std::string detail = faulty["cases"][0]["detail"];
  // The detail is put in unescaped, so the match relies on its having no character that the
  // browser writes as an entity.
  EXPECT_NE(dom.find("<div id=\"detail\">faulty, echo: fail: " + detail + "</div>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("class=\"verdict fail chosen\" id=\"c1-0\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("<th class=\"student\">a&lt;b</th>"), std::string::npos) << dom;
}

// How many of the cases in `names` the document has not run, as its not_run says.
std::size_t notRunCount(const json& document, const std::vector<std::string>& names) {
  std::size_t count = 0;
  for (const std::string& name : names) {
    // Counts matches in not_run and not absences from "cases", so a test can compare what the two
    // parts of the document say.
    for (const json& left : document["not_run"]) count += left == name ? 1 : 0;
  }
  return count;
}

// Its 1000 round trips take 50 s: pingpong is under way or yet to come at the
// limit or the signal, and echo done unless the machine is very slow.
TEST(ClassLimit, StopsAStudentAtItsTimeLimitAndMarksWhatWasLeftNotRun) {
  ClassFolder folder;
  folder.student("slow", "python3 " + kServers + "/slow_reply.py {address} {port}");
  // The timeout of 60 s is far above the limit of 3 s, so that the limit is what ends the check.
  const ClassRun run = gradeClass(folder, {"--limit", "3", "--timeout", "60", "--only", "echo,pingpong"});
  EXPECT_EQ(run.status, exitedWith(0)) << run.err;
  const json doc = json::parse(folder.report("slow.json"), nullptr, false);
  EXPECT_EQ(doc["reason"], "its time limit of 3 s ran out; its server was stopped") << doc.dump(1);
  EXPECT_EQ(verdictsOf(doc, {"pingpong"}), "not run") << doc.dump(1);
  // Either 1 or 2, depending on how far echo got. With 2, echo must read "not run"; with 1, only
  // pingpong was left and echo must have passed. The JUnit file has to give the same number.
  const std::size_t skipped = notRunCount(doc, {"echo", "pingpong"});
  EXPECT_EQ(verdictsOf(doc, {"echo"}), skipped == 2 ? "not run" : "pass") << doc.dump(1);
  EXPECT_NE(folder.report("slow.junit.xml").find("skipped=\"" + std::to_string(skipped) + "\""), std::string::npos);
  // The connection must fail, which shows that nothing accepts on the student's port any more. The
  // descriptor is closed only if the expectation was broken.
  const int fd = connectLoopback(static_cast<uint16_t>(doc["port"].get<int>()));
  EXPECT_LT(fd, 0) << "its server still listens";
  if (fd >= 0) close(fd);
}

TEST(ClassInterrupted, StopsEveryServerAndStillWritesTheReports) {
  ClassFolder folder;
  folder.student("slow", "python3 " + kServers + "/slow_reply.py {address} {port}");
  // Started here and not through gradeClass, which returns only after echo_check has ended, too
  // late to send a signal.
  std::vector<std::string> arguments{"--class", folder.classPath(), "--reports", folder.reports(), "--timeout", "60",
                                     "--only", "echo,pingpong", "127.0.0.1"};
  Process check(UPECHO_ECHO_CHECK_PATH, arguments);
  // Waiting for this line makes sure the grading has been announced before the signal; the sleep
  // then gives the student's check time to get under way.
  ASSERT_TRUE(check.waitForStdout(" students of ")) << check.stderrText();
  sleep(3);
  check.sendSignal(SIGTERM);
  // 143 is 128 + 15, the number of SIGTERM. The reports are read only after this wait, when they
  // are complete.
  EXPECT_EQ(check.waitForExit(milliseconds(60000)), exitedWith(143)) << check.stderrText();
  const json doc = json::parse(folder.report("slow.json"), nullptr, false);
  EXPECT_EQ(doc["reason"], "interrupted by SIGTERM") << doc.dump(1);
  EXPECT_EQ(verdictsOf(doc, {"pingpong"}), "not run") << doc.dump(1);
  EXPECT_NE(check.stdoutText().find("interrupted by SIGTERM: 1 students reported, every server stopped\n"),
            std::string::npos)
      << check.stdoutText();
  // Stopped before its check could write anything, it is told as interrupted.
  const bool echoDone = notRunCount(doc, {"echo", "pingpong"}) == 1;
  // The unchecked column is empty if echo was finished, as the student then has a verdict. If
  // nothing was finished it says "interrupted" and both cases count as not run.
  EXPECT_EQ(folder.report("summary.csv"), std::string("student,passed,slow,failed,not run,unchecked,echo,pingpong\r\n") +
                                              (echoDone ? "slow,1,0,0,1,,pass,not run\r\n"
                                                        : "slow,0,0,0,2,interrupted,not run,not run\r\n"));
  const int fd = connectLoopback(static_cast<uint16_t>(doc["port"].get<int>()));
  EXPECT_LT(fd, 0) << "its server still listens";
  if (fd >= 0) close(fd);
}

// The single-server form: PORT 0 picks a free port, which {port} passes in.
TEST(PickedPort, PortZeroWithACommandPicksOneAndPassesItIn) {
  Process check(UPECHO_ECHO_CHECK_PATH,
                {"--json", "--only", "echo", "127.0.0.1", "0", "--", "python3", kServers + "/sound_echo.py", "{address}",
                 "{port}"});
  EXPECT_EQ(check.waitForExit(milliseconds(60000)), exitedWith(0)) << check.stderrText();
  const json doc = json::parse(check.stdoutText(), nullptr, false);
  const std::string target = doc["target"];
  ASSERT_EQ(target.rfind("127.0.0.1:", 0), 0u) << check.stdoutText();
  const std::string port = target.substr(std::string("127.0.0.1:").size());
  EXPECT_NE(port, "0");
  // The command must show the same port as the target, so the server was started on the port that
  // was checked.
  EXPECT_EQ(doc["command"].get<std::string>().rfind("python3 " + kServers + "/sound_echo.py 127.0.0.1 " + port + " (pid ", 0),
            0u)
      << check.stdoutText();
  EXPECT_EQ(doc["cases"][0]["verdict"], "pass");
}

// Begins with a line break because it is joined straight to the message, whose line it ends.
const std::string kUsageTail =
    "\nusage: echo_check [options] ADDRESS PORT [-- COMMAND [ARG...]]\n"
    "       echo_check --class FOLDER [options] ADDRESS [-- COMMAND [ARG...]]\n"
    "Run 'echo_check --help' for the options.\n";

struct ClassUsage {
  std::string name;
  std::vector<std::string> arguments;  // "CLASS" stands for the class folder
  int status;
  std::string message;                 // on standard error, after "echo_check: "; "CLASS" as above
  bool usage;                          // followed by the usage
};

// GoogleTest finds this by its name and prints the row's name in its messages instead of the bytes
// of the struct.
void PrintTo(const ClassUsage& row, std::ostream* out) { *out << row.name; }

class WrongClassCommandLines : public testing::TestWithParam<ClassUsage> {};

// Each row runs against a class folder that exists but is empty, and must end with its exact
// standard error and nothing on standard output.
TEST_P(WrongClassCommandLines, EndWithTheirStatusAndSayWhy) {
  const ClassUsage& row = GetParam();
  ClassFolder folder;
  auto filled = [&folder](std::string text) {
    // Searches again from the start after each replacement, so a text may hold CLASS more than
    // once, as the message of ReportsInsideTheClass does. The search minds case and leaves the
    // option --class alone.
    for (std::size_t at; (at = text.find("CLASS")) != std::string::npos;) text.replace(at, 5, folder.classPath());
    return text;
  };
  std::vector<std::string> arguments;
  for (const std::string& word : row.arguments) arguments.push_back(filled(word));
  Process check(UPECHO_ECHO_CHECK_PATH, arguments);
  EXPECT_EQ(check.waitForExit(), exitedWith(row.status));
  EXPECT_EQ(check.stderrText(), "echo_check: " + filled(row.message) + (row.usage ? kUsageTail : "\n"));
  EXPECT_EQ(check.stdoutText(), "");
  EXPECT_EQ(access(folder.reports().c_str(), F_OK), -1) << "no reports for a class not graded";
}

// Status 2 is for a wrong command line and comes with the usage. Status 3 is for a well-formed one
// whose folder cannot be graded, and has the message alone.
INSTANTIATE_TEST_SUITE_P(
    , WrongClassCommandLines,
    testing::Values(
        ClassUsage{"NoFolder", {"--class"}, 2, "--class needs a value", true},
        ClassUsage{"NoAddress", {"--class", "CLASS"}, 2, "ADDRESS is needed", true},
        ClassUsage{"APort", {"--class", "CLASS", "127.0.0.1", "8000"}, 2,
                   "--class takes no PORT: each student's server gets a free port of its own", true},
        ClassUsage{"NoJobs", {"--class", "CLASS", "--jobs", "0", "127.0.0.1"}, 2,
                   "--jobs wants a whole number from 1 to 256, not '0'", true},
        ClassUsage{"ReportsInsideTheClass", {"--class", "CLASS", "--reports", "CLASS/reports", "127.0.0.1"}, 2,
                   "--reports CLASS/reports is inside --class CLASS: the reports must go outside the students' folders",
                   true},
        ClassUsage{"JobsWithoutClass", {"--jobs", "2", "127.0.0.1", "8000"}, 2, "--jobs goes with --class", true},
        ClassUsage{"NoStudent", {"--class", "CLASS", "127.0.0.1"}, 3,
                   "CLASS holds no student: no subfolder with a submission", false},
        ClassUsage{"NoFolderThere", {"--class", "CLASS/nosuch", "127.0.0.1"}, 3,
                   "cannot read CLASS/nosuch: No such file or directory", false}));

}  // namespace
}  // namespace upecho::test

namespace upecho::test {
namespace {

// Run as root, echo_check starts the server as the user asked for, with
// that user's groups and nothing of root's.
TEST(RunAs, StartsTheServerAsTheUserGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can start a server as another user";
  // --keep-output leaves the server's output in files, and the JSON names their paths under
  // "stdout" and "stderr".
  Process check(UPECHO_ECHO_CHECK_PATH, {"--json", "--keep-output", "--only", "echo", "--run-as", "nobody",
                                         "127.0.0.1", "0", "--", "python3", kServers + "/tells_its_user.py",
                                         "{address}", "{port}"});
  EXPECT_EQ(check.waitForExit(milliseconds(60000)), exitedWith(0)) << check.stderrText();
  const json doc = json::parse(check.stdoutText(), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << check.stdoutText();
  const std::string said = fileText(doc["stderr"]);
  // The expected line needs a system where nobody and its group both have the number 65534. A
  // single entry under groups shows that none of root's own were passed on.
  EXPECT_EQ(said, "uid 65534 gid 65534 groups 65534\n");
  const std::string stdoutPath = doc["stdout"];
  // The kept files are the test's to remove. Both go before their folder, since rmdir removes only
  // an empty one, and the folder's path is that of the stdout file up to its last slash.
  unlink(stdoutPath.c_str());
  unlink(std::string(doc["stderr"]).c_str());
  rmdir(stdoutPath.substr(0, stdoutPath.rfind('/')).c_str());
}

}  // namespace
}  // namespace upecho::test
