// man_source PAGE.scd README.md OUT.scd: copies a page's scdoc source and puts
// in place of each line "; README table: NAME" the README's table NAME, so
// that a page's messages are the README's own.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "readme_tables.h"

namespace {

constexpr char kDirective[] = "; README table: ";

bool readWhole(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream whole;
  whole << in.rdbuf();
  text = whole.str();
  return true;
}

bool expand(const std::string& page, const std::string& readme, std::string& out, std::string& problem) {
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kDirective, 0) != 0) {
      out += line + "\n";
      continue;
    }
    upecho::docs::ReadmeTable table;
    if (!upecho::docs::readTable(readme, line.substr(sizeof kDirective - 1), table, problem)) return false;
    out += upecho::docs::scdocFromTable(table);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::cerr << "usage: man_source PAGE.scd README.md OUT.scd\n";
    return 2;
  }
  std::string page;
  std::string readme;
  if (!readWhole(argv[1], page) || !readWhole(argv[2], readme)) {
    std::perror("man_source: cannot read the page or the README");
    return 1;
  }
  std::string out;
  std::string problem;
  if (!expand(page, readme, out, problem)) {
    std::cerr << "man_source: " << argv[1] << ": " << problem << "\n";
    return 1;
  }
  std::ofstream written(argv[3], std::ios::binary);
  written << out;
  if (!written.flush()) {
    std::perror("man_source: cannot write the page");
    return 1;
  }
  return 0;
}
