/*
 * Checks a whole class of submissions in one run and writes the reports. gradeClass first settles
 * what can refuse the run, then gives the students to runStudents, whose callback studentFinished
 * writes one student's files and stores the outcome in a shared ClassWriting. The class-wide
 * reports are built from those stored outcomes after the runs are over. A failed write does not
 * stop the run: the first one is remembered, in ClassWriting or in outputError for the terminal,
 * and decides the exit status at the end.
 */
#include "class_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cases.h"
#include "class_reports.h"
#include "class_run.h"
#include "class_run_as.h"
#include "class_students.h"
#include "ending_signals.h"
#include "process_tree.h"
#include "report.h"
#include "report_file.h"
#include "whole_line.h"

namespace upecho::check {
namespace {

using harness::kNanosPerSecond;

constexpr harness::Nanos kLeftoverGrace = 2 * kNanosPerSecond;

// Seventeen significant digits let the student's run read back exactly the same double: 20 becomes
// "20", 0.1 becomes "0.10000000000000001".
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Why standard output first failed (errno), 0 while it holds: the run goes
// on, since the reports' files matter more than the terminal's lines.
int outputError = 0;

// A line of the terminal's report, on standard output as it comes.
void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // The flush makes a failed write show at this line, while errno still tells why. EIO stands in
  // when errno is 0, since an outputError of 0 means that the output holds.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && outputError == 0) outputError = errno != 0 ? errno : EIO;
}

// The options of each student's own run.
std::vector<std::string> runOptions(const CheckOptions& options) {
  std::vector<std::string> words{"--expect", options.expect, "--timeout", number(options.timeoutSeconds),
                                 "--connections", std::to_string(options.connections), "--start-wait",
                                 number(options.startWaitSeconds)};
  if (!options.only.empty()) {
    std::string only;
    // Joined by commas into one argument: the names a and b become "a,b".
    for (const std::string& name : options.only) only += (only.empty() ? "" : ",") + name;
    words.insert(words.end(), {"--only", only});
  }
  if (options.strict) words.push_back("--strict");
  if (options.keepOutput) words.push_back("--keep-output");
  if (!options.runAs.empty()) words.insert(words.end(), {"--run-as", options.runAs});
  return words;
}

// The names come in the order of checkCases(), not in that of --only; an empty --only takes every
// case.
std::vector<std::string> caseNames(const CheckOptions& options) {
  std::vector<std::string> names;
  for (const CheckCase& row : checkCases()) {
    if (options.only.empty() || std::find(options.only.begin(), options.only.end(), row.name) != options.only.end()) {
      names.emplace_back(row.name);
    }
  }
  return names;
}

int defaultJobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  // A quarter of the cores, at least one: 16 cores give 4, while 3 cores, or the 0 that means an
  // unknown number, give 1.
  return std::max(1, static_cast<int>(cores / 4));
}

bool writeReport(const std::string& path, const std::string& text, std::string& problem) {
  ReportFile file;
  return openReportFile(path, file, problem) && finishReportFile(file, text, problem);
}

// The reports' folder, made if it is not there.
bool makeReportsFolder(const std::string& path, std::string& problem) {
  // A folder that exists is accepted, but EEXIST also comes for a plain file, hence the stat
  // below. Only the last part of the path is made: a missing parent is an error.
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    problem = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    problem = "cannot write " + path + ": it is not a directory";
    return false;
  }
  // Creating files in a directory takes both write and search permission. Asking now tells of an
  // unwritable folder before any student is run.
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    problem = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A kept output file of the student's run, moved beside its reports; the
// new path, or "" if it could not be moved (the old one then stays).
std::string moveOutput(const std::string& from, const std::string& to) {
  if (from.empty() || visibleText(from) != from) return {};
  if (rename(from.c_str(), to.c_str()) == 0) return to;
  // rename cannot cross file systems; only that failure is answered by copying, and after any
  // other the file stays where it is.
  if (errno != EXDEV) return {};
  const int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[65536];
  ssize_t count;
  // An interrupted read is tried again. The loop leaves count at 0 at the end of the file and
  // below 0 on a real error, which the check below uses to refuse a partial copy.
  while ((count = read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
    if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
  }
  close(fd);
  std::string problem;
  if (count < 0 || !writeReport(to, text, problem)) return {};
  // The original goes only once the copy is completely written.
  unlink(from.c_str());
  return to;
}

// Puts the new paths into the outcome's document, so it has to run before that document is written
// out. A stream that could not be moved keeps its old path.
void keepOutputBeside(StudentOutcome& outcome, const std::string& folder) {
  std::string directory;
  for (const char* stream : {"stdout", "stderr"}) {
    if (!outcome.document.contains(stream) || !outcome.document[stream].is_string()) continue;
    const std::string from = outcome.document[stream].get<std::string>();
    const std::string moved = moveOutput(from, folder + "/" + outcome.name + "." + stream);
    if (moved.empty()) continue;
    outcome.document[stream] = moved;
    directory = from.substr(0, from.rfind('/'));
  }
  // rmdir removes only an empty directory, so an output that could not be moved keeps its place.
  if (!directory.empty()) rmdir(directory.c_str());
}

// outcomes has one slot per student, in the order of the students and not of finishing. The
// options are held by reference and must outlive this.
struct ClassWriting {
  const CheckOptions& options;
  std::vector<std::string> names;
  std::vector<StudentOutcome> outcomes;
  std::vector<bool> done;
  std::size_t finished = 0;
  std::string problem;  // the first report that could not be written
};

void noteProblem(ClassWriting& writing, const std::string& problem) {
  if (writing.problem.empty()) writing.problem = problem;
}

void studentFinished(ClassWriting& writing, const std::vector<Student>& students, StudentRun& run) {
  // The index is a pointer difference, so run.student must point into this very vector, which must
  // not be copied or reallocated during the runs.
  const std::size_t index = static_cast<std::size_t>(run.student - students.data());
  StudentOutcome outcome = outcomeOf(run, writing.names, writing.options.limitSeconds);
  const std::string base = writing.options.reportsDir + "/" + outcome.name;
  keepOutputBeside(outcome, writing.options.reportsDir);
  std::string problem;
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters, where
  // dump would otherwise throw.
  if (!writeReport(base + ".json", outcome.document.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
                   problem) ||
      !writeReport(base + ".junit.xml", studentJunit(outcome, writing.options.strict), problem)) {
    noteProblem(writing, problem);
  }
  ++writing.finished;
  say(progressLine(outcome, writing.finished, students.size()));
  // The outcome is moved away only after its last use in the progress line.
  writing.outcomes[index] = std::move(outcome);
  writing.done[index] = true;
}

int cannot(int status, const std::string& problem) {
  harness::writeWhole("echo_check: " + visibleText(problem) + "\n");
  return status;
}

}  // namespace

int gradeClass(const CheckOptions& options) {
  std::vector<std::string> runAs;
  std::string problem;
  // The prefix itself is not used here: the user's name travels in runOptions. This call makes an
  // unusable user end the run before it starts.
  if (!options.runAs.empty() && !runAsPrefix(options.runAs, runAs, problem)) return cannot(kNoClass, problem);
  ClassFolder folder = readClassFolder(options.classFolder, options.command);
  if (!folder.problem.empty()) return cannot(kNoClass, folder.problem);
  for (const std::string& line : folder.skipped) harness::writeWhole("echo_check: skipped " + line + "\n");
  if (folder.students.empty()) {
    return cannot(kNoClass, options.classFolder + " holds no student: no subfolder with a submission");
  }
  if (!makeReportsFolder(options.reportsDir, problem)) return cannot(kCannotWrite, problem);
  if (geteuid() == 0 && options.runAs.empty()) {
    harness::writeWhole("echo_check: warning: the students' servers run as root, as echo_check does "
                        "(--run-as USER runs them as USER)\n");
  }
  // Whatever a student's run leaves behind, if it is killed, comes to us to stop.
  harness::becomeSubreaper();
  ClassRunSettings settings;
  settings.address = options.address;
  settings.endpoint = options.endpoint;
  settings.options = runOptions(options);
  settings.limit = harness::secondsToNanos(options.limitSeconds);
  // Never more jobs than students: 8 jobs for 3 students become 3. The list is not empty here, so
  // the result is at least 1.
  settings.jobs = std::min<int>(options.jobs > 0 ? options.jobs : defaultJobs(),
                                static_cast<int>(folder.students.size()));
  ClassWriting writing{options, caseNames(options), {}, {}, 0, {}};
  // The slots must exist before the first run, as studentFinished assigns by index.
  writing.outcomes.resize(folder.students.size());
  writing.done.assign(folder.students.size(), false);
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", options.limitSeconds);
  say("echo_check: " + std::to_string(folder.students.size()) + " students of " +
                          visibleText(options.classFolder) + ", " + std::to_string(settings.jobs) +
                          " at once, each within " + limit + " s, on " + options.address + "; reports in " +
                          visibleText(options.reportsDir) + "\n");
  std::string interruption = runStudents(
      folder.students, settings, [&](StudentRun& run) { studentFinished(writing, folder.students, run); });
  harness::stopProcessTree(-1, kLeftoverGrace);
  closeStudents(folder);
  const std::string& reports = options.reportsDir;
  if (!writeReport(reports + "/summary.csv", classCsv(writing.outcomes, writing.names), problem) ||
      !writeReport(reports + "/class.html",
                   classPage(writing.outcomes, writing.names, "echo_check: " + options.classFolder), problem)) {
    noteProblem(writing, problem);
  }
  say(summaryTable(writing.outcomes));
  // A signal while the reports were written waited for them, and still counts.
  interruption = interruptionSoFar();
  if (!interruption.empty()) {
    say("interrupted by " + interruption + ": " + std::to_string(writing.finished) +
                            " students reported, every server stopped\n");
  }
  if (!writing.problem.empty()) return cannot(kCannotWrite, writing.problem);
  say("reports: " + visibleText(reports) + "/summary.csv, " + visibleText(reports) +
                          "/class.html, and a JSON and a JUnit report per student\n");
  if (outputError != 0) {
    return cannot(kCannotWrite, std::string("cannot write standard output: ") + std::strerror(outputError));
  }
  // The students' results do not change the status. An unwritten report or a failed standard
  // output has already returned above and so outranks an interruption; a signal numbered 2 gives
  // 130.
  return interruption.empty() ? 0 : 128 + harness::endingSignalNumber(interruption);
}

}  // namespace upecho::check
