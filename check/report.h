// echo_check's verdicts, three ways: a table for people, one JSON document
// for graders, JUnit XML for CI systems. Text that came from outside (the
// command line, the server's output, what a case saw) is shown in all three
// as the servers show peer bytes on a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cases.h"

namespace upecho::check {

// What a run on a server that echo_check did not start cannot judge.
constexpr char kUnseenWhenListening[] =
    "CPU (spinning), descriptors, child processes and memory, which need a server started with -- COMMAND";

struct CaseResult {
  std::string name;
  Verdict verdict;
  double seconds = 0;
};

struct RunReport {
  std::string target;                 // "127.0.0.1:8000"
  std::string expect;                 // "upper" or "same"
  std::string command;                // the started server's, "" if none
  std::string stdoutPath, stderrPath; // its output
  std::vector<CaseResult> results;
  std::vector<std::string> notRun;    // cases that need a started server
  double seconds = 0;
  std::vector<int> watched;           // the started server's processes, the command's first
  int stopped = -1;                   // of them, how many still ran at the stop; -1 if none was started
  bool acceptsAfterStop = false;      // the port still accepted once they were stopped
  std::string reason;                 // why the run ended before its cases did ("interrupted by SIGINT")
  bool strict = false;                // slow counts as failed (--strict)
  // Why nothing was checked, in a word or two: "port busy", "never listened",
  // "cannot start", "daemonised", "nothing listening", "descriptor limit".
  std::string unchecked;
  bool outputKept = true;             // the started server's output files are still there
  long long outputBeyondCap = 0;      // bytes of its output beyond the files' cap, counted, not kept

  int passed() const;  // not slow
  int skipped() const;
  int slow() const;
  int failed() const;
  bool allPassed() const;  // nothing failed, nor slow under --strict
};

// `text` with every control byte but tab and newline, every UTF-8 C1 control
// and every byte that is not part of valid UTF-8 as the four characters \xNN:
// valid UTF-8 that cannot drive a terminal.
std::string visibleText(const std::string& text);

// Text for XML (and HTML) attributes and elements: the visible form of
// `text` with & < > " ' and newline and tab as references.
std::string xmlText(const std::string& text);

// The opening lines of the table, before any case has run.
void printHeading(const RunReport& report, bool colour);
// One line per case, as it comes.
void printCaseLine(const CaseResult& result, bool colour);
// The closing lines: what was not run, the output files, the summary.
void printSummary(const RunReport& report, bool colour);

std::string jsonDocument(const RunReport& report);
std::string junitDocument(const RunReport& report);

}  // namespace upecho::check
