// What one student's check came to, read from the JSON document of its run
// (or made up when there is none: no command, a run that wrote no report,
// the class interrupted first), with a verdict for every case of the run.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "class_run.h"

namespace upecho::check {

struct CaseOutcome {
  std::string name;
  std::string verdict;  // "pass", "slow", "fail" or "not run"
  std::string detail;
  double seconds = 0;
};

struct StudentOutcome {
  std::string name;
  std::vector<CaseOutcome> cases;  // one per case of the run, in the table's order
  std::string unchecked;           // why nothing was checked, in a word or two
  std::string reason;              // why the check ended early, or was not made
  nlohmann::ordered_json document;       // its report, as STUDENT.json has it
  std::string command;
  double seconds = 0;
  int count(const std::string& verdict) const;
  std::vector<std::string> failedNames() const;
};

// The outcome of `run`, whose cases were `caseNames`; `limitSeconds` is the
// time limit it may have reached.
StudentOutcome outcomeOf(const StudentRun& run, const std::vector<std::string>& caseNames, double limitSeconds);

}  // namespace upecho::check
