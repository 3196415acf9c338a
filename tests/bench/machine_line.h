// Reading the one machine line of echo_load ("result ...") or echo_soak
// ("soak ...") in the tests: its keys in order, and their values.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace upecho::test {

using MachineLine = std::vector<std::pair<std::string, std::string>>;

// The fields of the last line of `output` that starts with `prefix` and a space.
inline MachineLine machineLine(const std::string& output, const std::string& prefix) {
  MachineLine fields;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix + " ", 0) != 0) continue;
    fields.clear();
    std::istringstream words(line.substr(prefix.size() + 1));
    std::string word;
    while (words >> word) {
      std::size_t equals = word.find('=');
      fields.emplace_back(word.substr(0, equals), equals == std::string::npos ? "" : word.substr(equals + 1));
    }
  }
  return fields;
}

inline std::vector<std::string> keysOf(const MachineLine& fields) {
  std::vector<std::string> keys;
  for (const auto& field : fields) keys.push_back(field.first);
  return keys;
}

inline std::string valueOf(const MachineLine& fields, const std::string& key) {
  for (const auto& field : fields) {
    if (field.first == key) return field.second;
  }
  return "(missing)";
}

// The value as a number; -1 if missing or not a number.
inline double numberOf(const MachineLine& fields, const std::string& key) {
  std::string value = valueOf(fields, key);
  char* end = nullptr;
  double number = std::strtod(value.c_str(), &end);
  return value.empty() || *end != '\0' ? -1 : number;
}

}  // namespace upecho::test
