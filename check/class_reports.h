// The reports of a class (echo_check --class): per student a JUnit suite
// named after the student, and for the class the CSV, the HTML page (one
// file, no outside resources) and the terminal's lines. Every string from
// outside is shown as the servers show peer bytes, then escaped for its format.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "class_outcome.h"

namespace upecho::check {

std::string studentJunit(const StudentOutcome& outcome, bool strict);

// RFC 4180, a line per student, a column per case with its verdict; a cell
// that a spreadsheet would take for a formula is prefixed with '.
std::string classCsv(const std::vector<StudentOutcome>& outcomes, const std::vector<std::string>& caseNames);

// One row per student, one coloured cell per case with a mark of its own,
// the detail on hover and on click.
std::string classPage(const std::vector<StudentOutcome>& outcomes, const std::vector<std::string>& caseNames,
                      const std::string& heading);

// "[2/5] alice: 12 passed, 0 slow, 1 failed, 0 not run in 14.2 s; failed: nonreader"
std::string progressLine(const StudentOutcome& outcome, std::size_t done, std::size_t total);

// The columns valid UTF-8 `text` takes on a terminal, one per code point
// (no wide characters: a student's name is rarely one).
std::size_t displayColumns(const std::string& text);

// The table at the end, a row per student, its names padded to their columns.
std::string summaryTable(const std::vector<StudentOutcome>& outcomes);

}  // namespace upecho::check
