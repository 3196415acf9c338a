/*
 * Turns one finished or skipped run into a verdict for every case of the table. outcomeOf takes
 * the JSON document the run wrote, or has madeUpDocument build one where the run left none that
 * reads. From then on both kinds take the same path: the reason is adjusted for a time limit or a
 * signal, then each expected case is looked up by name. Cases without a usable verdict become "not
 * run", so the reports can count on one entry per case.
 */
#include "class_outcome.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "report.h"
#include "started_server.h"

namespace upecho::check {
namespace {

using json = nlohmann::ordered_json;

// Keeps at most 300 bytes plus "...", so that long error output cannot fill the reason. Text
// without a newline counts as one line.
std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  constexpr std::size_t kShort = 300;
  return line.size() > kShort ? line.substr(0, kShort) + "..." : line;
}

std::string endingOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  return "was killed by signal " + std::to_string(WTERMSIG(waitStatus));
}

// The document of a student that its run could not report on.
json madeUpDocument(const StudentRun& run, const std::string& unchecked, const std::string& reason) {
  // The port is left out when it is 0, which means none was picked for this student.
  json document = {{"student", visibleText(run.student->name)}};
  if (run.port != 0) document["port"] = run.port;
  document["unchecked"] = unchecked;
  document["reason"] = visibleText(reason);
  // Must be present even though empty: outcomeOf loops over it, and with nothing in it every case
  // comes out as "not run".
  document["cases"] = json::array();
  return document;
}

// The run's own document, if it wrote one that reads as ours.
bool documentOf(const StudentRun& run, json& document) {
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // object, so empty or cut-off output ends as false here.
  document = json::parse(run.document, nullptr, false);
  return document.is_object() && document.contains("cases") && document["cases"].is_array();
}

// A missing key or a value of another type gives "", so a document of unexpected shape cannot make
// get throw.
std::string textOf(const json& document, const char* key) {
  return document.contains(key) && document[key].is_string() ? document[key].get<std::string>() : std::string();
}

}  // namespace

int StudentOutcome::count(const std::string& verdict) const {
  return static_cast<int>(
      std::count_if(cases.begin(), cases.end(), [&verdict](const CaseOutcome& c) { return c.verdict == verdict; }));
}

std::vector<std::string> StudentOutcome::failedNames() const {
  std::vector<std::string> names;
  for (const CaseOutcome& c : cases) {
    if (c.verdict == "fail") names.push_back(c.name);
  }
  return names;
}

StudentOutcome outcomeOf(const StudentRun& run, const std::vector<std::string>& caseNames, double limitSeconds) {
  StudentOutcome outcome;
  outcome.name = run.student->name;
  outcome.seconds = run.seconds;
  if (!run.command.empty()) outcome.command = commandText(run.command);
  json document;
  // The order matters: a student with a problem never ran either, and must be told apart before
  // `ran` is looked at. For a run not started, `errors` separates a failed start from a class
  // interrupted before its turn.
  if (!run.student->problem.empty()) {
    document = madeUpDocument(run, "no command", run.student->problem);
  } else if (!run.ran) {
    document = run.errors.empty() ? madeUpDocument(run, "not run", "interrupted before its turn")
                                  : madeUpDocument(run, "cannot start", run.errors);
  } else if (!documentOf(run, document)) {
    const std::string cut = run.limitReached ? "time limit" : !run.interruption.empty() ? "interrupted" : "no report";
    document = madeUpDocument(run, cut,
                              "echo_check for this student " + endingOf(run.waitStatus) + " and wrote no report" +
                                  (run.errors.empty() ? "" : ": " + firstLine(run.errors)));
  } else {
    // The class's own name and port replace whatever the run wrote for them.
    document["student"] = visibleText(run.student->name);
    document["port"] = run.port;
  }
  if (run.limitReached) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", limitSeconds);
    // Set even on a complete document, and ahead of any signal. %g drops needless zeros: 90.0
    // shows as "90", 2.5 as "2.5".
    document["reason"] = std::string("its time limit of ") + limit + " s ran out; its server was stopped";
  } else if (!run.interruption.empty() && document.contains("reason")) {
    // Only an existing reason is replaced, so a run that ended normally despite the signal is not
    // marked as cut short.
    document["reason"] = "interrupted by " + run.interruption;
  }
  outcome.unchecked = textOf(document, "unchecked");
  outcome.reason = textOf(document, "reason");
  const std::string notRunDetail = outcome.reason.empty() ? "not run" : "not run: " + outcome.reason;
  json notRun = json::array();
  for (const std::string& name : caseNames) {
    CaseOutcome result{name, "not run", notRunDetail, 0};
    // The table's names drive the loop, so cases in the document that are not in the table are
    // dropped, and the last of several entries with one name wins. For a, b, c with only a passed,
    // b and c stay "not run" and are listed in not_run.
    for (const json& done : document["cases"]) {
      if (!done.is_object() || textOf(done, "name") != name) continue;
      result.verdict = textOf(done, "verdict");
      result.detail = textOf(done, "detail");
      if (done.contains("seconds") && done["seconds"].is_number()) result.seconds = done["seconds"].get<double>();
    }
    // Any other word, or none, counts as "not run". The reports rely on these four verdicts when
    // they add up counts and write a verdict unescaped.
    if (result.verdict != "pass" && result.verdict != "slow" && result.verdict != "fail") {
      result.verdict = "not run";
      notRun.push_back(name);
    }
    outcome.cases.push_back(result);
  }
  document["not_run"] = notRun;
  outcome.document = std::move(document);
  return outcome;
}

}  // namespace upecho::check
