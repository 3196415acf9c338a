// The README's tables of output lines, messages and exit statuses, read where
// they stand so that the manual pages and their test take them from there:
// the README is the one place where a message is written down.
#pragma once

#include <string>
#include <vector>

namespace upecho::docs {

// A Markdown table: its header cells and its rows, each cell as written.
struct ReadmeTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// The marker line that stands before the table called `name`.
std::string tableMarker(const std::string& name);

// Finds the table after the line `<!-- man: NAME -->` in `markdown`. False
// with `problem` set if there is no such marker, no table after it, or a
// row with another number of cells than the header.
bool readTable(const std::string& markdown, const std::string& name, ReadmeTable& table, std::string& problem);

// The cells of one table line "| a | `b|c` | d |", trimmed; a bar inside
// backticks belongs to its cell.
std::vector<std::string> splitRow(const std::string& line);

// A cell's Markdown (`code` with <placeholders>, plain text) as scdoc: code in
// bold, placeholders underlined, scdoc's own marks escaped.
std::string scdocFromCell(const std::string& cell);

// The whole table as scdoc paragraphs: the first cell of a row, then the
// others indented under it. A column headed "status" reads "Exit status N.",
// for "—" "The program goes on.", and any other end as written.
std::string scdocFromTable(const ReadmeTable& table);

// The exit statuses (the numbers) in a table's "status" column, in table
// order and each once.
std::vector<int> exitStatuses(const ReadmeTable& table);

}  // namespace upecho::docs
