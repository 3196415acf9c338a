/*
 * Reads a marked table out of Markdown text and turns it into scdoc paragraphs or a list of exit
 * statuses. readTable finds the marker and cuts the lines below it into cells with splitRow,
 * keeping their Markdown. It accepts only rows as wide as the header, and scdocFromTable and
 * exitStatuses rely on that when they use a header position as an index into a row. Nothing is
 * kept between calls.
 */
#include "readme_tables.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace upecho::docs {
namespace {

constexpr char kNoExit[] = "—";

std::string trimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // The carriage return counts only at this end, where getline leaves it on a CR LF line.
  std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool isTableLine(const std::string& line) { return !line.empty() && line[0] == '|'; }

// The row of dashes under the header, with colons for alignment. A row whose cells are all empty
// passes too.
bool isRuleRow(const std::vector<std::string>& cells) {
  for (const std::string& cell : cells) {
    if (cell.find_first_not_of("-: ") != std::string::npos) return false;
  }
  return true;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '*' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Code between backticks: literal runs in bold, <placeholder> runs underlined.
std::string scdocFromCode(const std::string& code) {
  std::string out;
  std::size_t at = 0;
  while (at < code.size()) {
    std::size_t open = code.find('<', at);
    std::size_t close = open == std::string::npos ? std::string::npos : code.find('>', open);
    // Without a complete <...> the rest is literal, a lone < included. For example, "--port <n>"
    // gives "*--port *" and then "_n_".
    std::size_t literalEnd = close == std::string::npos ? code.size() : open;
    if (literalEnd > at) out += "*" + escaped(code.substr(at, literalEnd - at)) + "*";
    if (close == std::string::npos) break;
    out += "_" + escaped(code.substr(open + 1, close - open - 1)) + "_";
    at = close + 1;
  }
  return out;
}

bool isStatusColumn(const std::string& heading) { return heading == "status"; }

// Digits only, so an empty cell, "-1" or "1 or 2" is no number.
bool isNumber(const std::string& cell) {
  return !cell.empty() && cell.find_first_not_of("0123456789") == std::string::npos;
}

// "1" reads "Exit status 1.", "—" "The program goes on.", and any other
// end (a signal, say) as it is written.
std::string statusSentence(const std::string& cell) {
  if (cell == kNoExit) return "The program goes on.";
  if (isNumber(cell)) return "Exit status " + cell + ".";
  std::string sentence = cell;
  if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
  return sentence + ".";
}

}  // namespace

std::string tableMarker(const std::string& name) { return "<!-- man: " + name + " -->"; }

std::vector<std::string> splitRow(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  bool inCode = false;
  // Starts at 1 to step over the opening bar, which would otherwise yield an empty first cell.
  for (std::size_t i = 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '`') inCode = !inCode;
    if (c == '|' && !inCode) {
      cells.push_back(trimmed(cell));
      cell.clear();
      continue;
    }
    cell += c;
  }
  // Blank text after the closing bar is no cell, but a last cell without a closing bar still
  // counts.
  if (!trimmed(cell).empty()) cells.push_back(trimmed(cell));
  return cells;
}

bool readTable(const std::string& markdown, const std::string& name, ReadmeTable& table, std::string& problem) {
  // The newline is part of the search, so the marker must end its line exactly; the + 1 below
  // steps over it.
  std::size_t marker = markdown.find(tableMarker(name) + "\n");
  if (marker == std::string::npos) {
    problem = "no line " + tableMarker(name);
    return false;
  }
  std::istringstream lines(markdown.substr(marker + tableMarker(name).size() + 1));
  std::string line;
  while (std::getline(lines, line) && trimmed(line).empty()) {
  }
  table = ReadmeTable{};
  while (isTableLine(line)) {
    std::vector<std::string> cells = splitRow(line);
    if (table.header.empty()) {
      table.header = cells;
    } else if (!isRuleRow(cells)) {
      // On this refusal `table` already holds the header and the rows before the bad one.
      if (cells.size() != table.header.size()) {
        problem = "table " + name + ": a row of " + std::to_string(cells.size()) + " cells: " + line;
        return false;
      }
      table.rows.push_back(cells);
    }
    // At the end of the text a failed getline can leave `line` unchanged, and the loop would then
    // take the same row forever.
    if (!std::getline(lines, line)) break;
  }
  if (table.header.empty() || table.rows.empty()) {
    problem = "no table after " + tableMarker(name);
    return false;
  }
  return true;
}

std::string scdocFromCell(const std::string& cell) {
  std::string out;
  std::size_t at = 0;
  while (at < cell.size()) {
    std::size_t open = cell.find('`', at);
    std::size_t close = open == std::string::npos ? std::string::npos : cell.find('`', open + 1);
    // A backtick without a partner is ordinary text and is copied along with the rest.
    if (close == std::string::npos) {
      out += escaped(cell.substr(at));
      break;
    }
    out += escaped(cell.substr(at, open - at));
    out += scdocFromCode(cell.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return out;
}

std::string scdocFromTable(const ReadmeTable& table) {
  std::string out;
  for (const std::vector<std::string>& row : table.rows) {
    out += scdocFromCell(row[0]) + "\n";
    for (std::size_t column = 1; column < row.size(); ++column) {
      // The status is worded before the markup is converted, because statusSentence compares the
      // cell as the README has it.
      std::string text = isStatusColumn(table.header[column]) ? statusSentence(row[column]) : row[column];
      out += "\t" + scdocFromCell(text) + "\n";
    }
    out += "\n";
  }
  return out;
}

std::vector<int> exitStatuses(const ReadmeTable& table) {
  std::vector<int> statuses;
  // The first column headed "status" is the one used; without one the result is empty.
  auto column = std::find_if(table.header.begin(), table.header.end(), isStatusColumn);
  if (column == table.header.end()) return statuses;
  std::size_t index = static_cast<std::size_t>(column - table.header.begin());
  for (const std::vector<std::string>& row : table.rows) {
    if (!isNumber(row[index])) continue;
    int status = std::atoi(row[index].c_str());
    // Keeps the first occurrence: cells 1, —, 2, 1 give 1, 2.
    if (std::find(statuses.begin(), statuses.end(), status) == statuses.end()) statuses.push_back(status);
  }
  return statuses;
}

}  // namespace upecho::docs
