/*
 * Renders the outcomes of a class as text: JUnit XML for one student, CSV and an HTML page for
 * all, and lines for a terminal. The functions share no state and write no files; each builds a
 * string and returns it. They rely on what outcomeOf guarantees: one case per name of the table,
 * in its order, with one of four verdicts. The page is built row by row, and its script and style
 * find the cells by the classes, ids and data attributes that pageRow writes.
 */
#include "class_reports.h"

#include <algorithm>
#include <cstdio>

#include "report.h"

namespace upecho::check {
namespace {

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// The separator goes in only once there is text before it, so an empty list gives "" and {"a",
// "b"} with ", " gives "a, b".
std::string joined(const std::vector<std::string>& words, const std::string& between) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : between) + word;
  return text;
}

// The order of steps matters: the text is made visible first, the apostrophe is put before it, and
// quoting comes last so that it encloses both. The text =1,2 becomes '=1,2 and then "'=1,2" with
// its quotes.
std::string csvCell(const std::string& text) {
  std::string cell = visibleText(text);
  // A spreadsheet would run it as a formula.
  if (!cell.empty() && std::string("=+-@\t\r").find(cell[0]) != std::string::npos) cell = "'" + cell;
  // Quotes are needed only around a comma, a quote or a line end; a quote inside is doubled, so
  // a"b becomes "a""b".
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The CSS class of a verdict, and the mark that tells it without colour.
std::string cellClass(const std::string& verdict) { return verdict == "not run" ? "notrun" : verdict; }

// These are HTML entities, ready for the page; passing them through xmlText would show the
// entity's source instead of the mark.
std::string cellMark(const std::string& verdict) {
  if (verdict == "pass") return "&#10003; pass";
  if (verdict == "slow") return "~ slow";
  if (verdict == "fail") return "&#10007; FAIL";
  return "&ndash; not run";
}

std::string counts(const StudentOutcome& outcome) {
  return std::to_string(outcome.count("pass")) + " passed, " + std::to_string(outcome.count("slow")) + " slow, " +
         std::to_string(outcome.count("fail")) + " failed, " + std::to_string(outcome.count("not run")) + " not run";
}

// The names pass, slow, fail and notrun must match what cellClass returns; "chosen" is set only by
// the script. pre-wrap keeps the line breaks of a detail.
constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#111}\n"
    "table{border-collapse:collapse}\n"
    "th,td{border:1px solid #888;padding:.2em .5em;text-align:center}\n"
    "th.student,td.note{text-align:left}\n"
    "td.pass{background:#b6e3b6}\n"
    "td.slow{background:#ffe28a}\n"
    "td.fail{background:#f2a0a0}\n"
    "td.notrun{background:#dddddd;color:#444}\n"
    "td.verdict{cursor:pointer;white-space:nowrap}\n"
    "td.chosen{outline:3px solid #000}\n"
    "#detail{margin-top:1em;padding:.5em;border:1px solid #888;white-space:pre-wrap;max-width:70em}\n";

// Counts the rows into #totals, and shows a cell's detail below the table
// when it is clicked (or named in the page's #fragment).
constexpr char kScript[] =
    "(function () {\n"
    "  var rows = document.querySelectorAll('#class tbody tr');\n"
    "  var whole = 0, failing = 0, unchecked = 0;\n"
    "  rows.forEach(function (row) {\n"
    "    if (row.hasAttribute('data-unchecked')) unchecked++;\n"
    "    else if (row.querySelector('td.fail')) failing++;\n"
    "    else whole++;\n"
    "  });\n"
    "  document.getElementById('totals').textContent = rows.length + ' students: ' + whole +\n"
    "      ' without a failure, ' + failing + ' with a failure, ' + unchecked + ' not checked';\n"
    "  function show(cell) {\n"
    "    document.querySelectorAll('td.chosen').forEach(function (c) { c.classList.remove('chosen'); });\n"
    "    cell.classList.add('chosen');\n"
    "    document.getElementById('detail').textContent = cell.getAttribute('data-student') + ', ' +\n"
    "        cell.getAttribute('data-case') + ': ' + cell.getAttribute('data-verdict') + ': ' + cell.title;\n"
    "  }\n"
    "  document.querySelectorAll('td.verdict').forEach(function (cell) {\n"
    "    cell.addEventListener('click', function () { show(cell); });\n"
    "    cell.addEventListener('keydown', function (e) { if (e.key === 'Enter') show(cell); });\n"
    "  });\n"
    "  var named = location.hash ? document.getElementById(location.hash.slice(1)) : null;\n"
    "  if (named && named.classList.contains('verdict')) show(named);\n"
    "})();\n";

// Writes the same columns as the head in classPage: student, four counts, one cell per case, note.
// A column added to one must be added to the other. data-unchecked makes the script count the row
// as not checked before it looks for failed cells.
std::string pageRow(const StudentOutcome& outcome, std::size_t row) {
  const std::string name = xmlText(outcome.name);
  std::string out = "<tr" + std::string(outcome.unchecked.empty() ? "" : " data-unchecked=\"" +
                                                                             xmlText(outcome.unchecked) + "\"") +
                    "><th class=\"student\">" + name + "</th>";
  for (const char* verdict : {"pass", "slow", "fail", "not run"}) {
    out += "<td>" + std::to_string(outcome.count(verdict)) + "</td>";
  }
  for (std::size_t column = 0; column < outcome.cases.size(); ++column) {
    const CaseOutcome& result = outcome.cases[column];
    // The id is row and column from 0, so page.html#c0-3 opens with the first student's fourth
    // case shown. tabindex lets a cell take the keyboard focus, without which the script's Enter
    // handler would not be reached. The script builds the detail line from the data attributes and
    // the title.
    out += "<td class=\"verdict " + cellClass(result.verdict) + "\" id=\"c" + std::to_string(row) + "-" +
           std::to_string(column) + "\" tabindex=\"0\" data-student=\"" + name + "\" data-case=\"" +
           xmlText(result.name) + "\" data-verdict=\"" + result.verdict + "\" title=\"" + xmlText(result.detail) +
           "\">" + cellMark(result.verdict) + "</td>";
  }
  // A checked student whose run ended early shows the reason alone; one that ended normally has
  // none, and its note stays empty.
  const std::string note = outcome.unchecked.empty() ? outcome.reason : outcome.unchecked + ": " + outcome.reason;
  return out + "<td class=\"note\">" + xmlText(note) + "</td></tr>\n";
}

}  // namespace

// With `strict`, a slow case is a failure, both in the tally and in its own element; the two
// places must agree. With 7 passed, 1 slow, 1 failed and 1 not run, the tally has 10 tests, 1
// skipped, and 2 failures if strict, otherwise 1.
std::string studentJunit(const StudentOutcome& outcome, bool strict) {
  const int failures = outcome.count("fail") + (strict ? outcome.count("slow") : 0);
  double total = 0;
  // The sum of the cases' own times, not the run's elapsed time in `outcome.seconds`.
  for (const CaseOutcome& result : outcome.cases) total += result.seconds;
  // Written on both the outer and the inner element, which agree because the document holds a
  // single suite.
  const std::string tally = " tests=\"" + std::to_string(outcome.cases.size()) + "\" failures=\"" +
                            std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                            std::to_string(outcome.count("not run")) + "\" time=\"" + seconds(total) + "\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"echo_check\"" + tally + ">\n";
  out += "  <testsuite name=\"" + xmlText(outcome.name) + "\"" + tally + ">\n    <properties>\n";
  if (!outcome.command.empty()) {
    out += "      <property name=\"command\" value=\"" + xmlText(outcome.command) + "\"/>\n";
  }
  if (!outcome.unchecked.empty()) {
    out += "      <property name=\"unchecked\" value=\"" + xmlText(outcome.unchecked) + "\"/>\n";
  }
  if (!outcome.reason.empty()) out += "      <property name=\"reason\" value=\"" + xmlText(outcome.reason) + "\"/>\n";
  out += "    </properties>\n";
  for (const CaseOutcome& result : outcome.cases) {
    out += "    <testcase classname=\"" + xmlText(outcome.name) + "\" name=\"" + xmlText(result.name) +
           "\" time=\"" + seconds(result.seconds) + "\"";
    const std::string detail = xmlText(result.detail);
    if (result.verdict == "pass") {
      out += "/>\n";
    } else if (result.verdict == "not run") {
      out += ">\n      <skipped message=\"" + detail + "\"/>\n    </testcase>\n";
    } else if (result.verdict == "slow" && !strict) {
      // A slow case that is tolerated counts as passed, but its detail is kept as output.
      out += ">\n      <system-out>" + detail + "</system-out>\n    </testcase>\n";
    } else {
      // Reached by "fail", and by "slow" when strict.
      out += ">\n      <failure message=\"" + detail + "\">" + detail + "</failure>\n    </testcase>\n";
    }
  }
  return out + "  </testsuite>\n</testsuites>\n";
}

// The verdicts are written by position, without looking at their names, so `outcomes` must have
// been made with these same `caseNames` or they land under the wrong headings. Verdicts need no
// quoting, as none of the four holds a comma or a quote.
std::string classCsv(const std::vector<StudentOutcome>& outcomes, const std::vector<std::string>& caseNames) {
  std::string out = "student,passed,slow,failed,not run,unchecked";
  for (const std::string& name : caseNames) out += "," + csvCell(name);
  out += "\r\n";
  for (const StudentOutcome& outcome : outcomes) {
    out += csvCell(outcome.name);
    for (const char* verdict : {"pass", "slow", "fail", "not run"}) out += "," + std::to_string(outcome.count(verdict));
    out += "," + csvCell(outcome.unchecked);
    for (const CaseOutcome& result : outcome.cases) out += "," + result.verdict;
    out += "\r\n";
  }
  return out;
}

// The script stands after the table and #detail because it runs as soon as it is read and looks
// both up. Until then, or with scripts turned off, #totals shows the plain number of students
// written here.
std::string classPage(const std::vector<StudentOutcome>& outcomes, const std::vector<std::string>& caseNames,
                      const std::string& heading) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                    xmlText(heading) + "</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>\n<h1>" +
                    xmlText(heading) + "</h1>\n<p id=\"totals\">" + std::to_string(outcomes.size()) +
                    " students</p>\n<p>Each cell is one case: &#10003; pass, ~ slow (correct bytes still coming at "
                    "its deadline), &#10007; FAIL, &ndash; not run. Hover over a cell or click it for what was "
                    "seen.</p>\n<table id=\"class\">\n<thead><tr><th class=\"student\">student</th><th>passed</th>"
                    "<th>slow</th><th>failed</th><th>not run</th>";
  for (const std::string& name : caseNames) out += "<th>" + xmlText(name) + "</th>";
  out += "<th>note</th></tr></thead>\n<tbody>\n";
  for (std::size_t row = 0; row < outcomes.size(); ++row) out += pageRow(outcomes[row], row);
  out += "</tbody>\n</table>\n<div id=\"detail\">Click a cell to see its detail here.</div>\n<script>\n";
  return out + kScript + "</script>\n</body>\n</html>\n";
}

// An unchecked student gets its reason in place of counts, which would all be "not run". The time
// is that of the whole run, not the sum of its cases.
std::string progressLine(const StudentOutcome& outcome, std::size_t done, std::size_t total) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", outcome.seconds);
  std::string line = "[" + std::to_string(done) + "/" + std::to_string(total) + "] " + visibleText(outcome.name) +
                     ": ";
  if (!outcome.unchecked.empty()) return line + "not checked (" + outcome.unchecked + "): " + visibleText(outcome.reason) + "\n";
  line += counts(outcome) + " in " + time + " s";
  const std::vector<std::string> failed = outcome.failedNames();
  if (!failed.empty()) line += "; failed: " + joined(failed, ", ");
  // Comes after the counts for a check that started but ended early, such as at its time limit.
  if (!outcome.reason.empty()) line += "; " + visibleText(outcome.reason);
  return line + "\n";
}

// Counts every byte except UTF-8 continuation bytes, those of the form 10xxxxxx. The two bytes C3
// A9 of an e with acute accent thus count as one column.
std::size_t displayColumns(const std::string& text) {
  std::size_t columns = 0;
  for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return columns;
}

std::string summaryTable(const std::vector<StudentOutcome>& outcomes) {
  // The length of the heading "student", the least width of the column. Names are measured after
  // visibleText, as they are printed.
  std::size_t width = 7;
  for (const StudentOutcome& outcome : outcomes) width = std::max(width, displayColumns(visibleText(outcome.name)));
  std::string out;
  auto row = [&out, width](const std::string& name, const std::string& rest) {
    const std::size_t columns = displayColumns(name);
    // Pads to the widest name plus two spaces: at width 7, "bob" gets 6. std::min keeps the
    // unsigned subtraction from wrapping round.
    std::string line = name + std::string(width - std::min(width, columns) + 2, ' ') + rest;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  char cells[96];
  std::snprintf(cells, sizeof cells, "%6s %5s %6s %7s  %s", "passed", "slow", "failed", "not run", "failed cases");
  row("student", cells);
  for (const StudentOutcome& outcome : outcomes) {
    const std::string failed = outcome.unchecked.empty() ? joined(outcome.failedNames(), ",")
                                                         : "(not checked: " + outcome.unchecked + ")";
    // The widths must match those of the heading above. Only the numbers go through the fixed
    // buffer; the failed names are appended as a string, so a long list is not cut.
    std::snprintf(cells, sizeof cells, "%6d %5d %6d %7d  ", outcome.count("pass"), outcome.count("slow"),
                  outcome.count("fail"), outcome.count("not run"));
    row(visibleText(outcome.name), cells + failed);
  }
  return out;
}

}  // namespace upecho::check
