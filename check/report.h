// echo_check's verdicts, three ways: a table for people, one JSON document
// for graders, JUnit XML for CI systems.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cases.h"

namespace upecho::check {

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

  int passed() const;
  int failed() const;
};

// The opening lines of the table, before any case has run.
void printHeading(const RunReport& report, bool colour);
// One line per case, as it comes.
void printCaseLine(const CaseResult& result, bool colour);
// The closing lines: what was not run, the output files, the summary.
void printSummary(const RunReport& report, bool colour);

std::string jsonDocument(const RunReport& report);
std::string junitDocument(const RunReport& report);

}  // namespace upecho::check
