// Command-line reading shared by the load tools: long options with a value
// ("--name value" or "--name=value") and a few flags without one.
#pragma once

#include <string>
#include <vector>

namespace upecho::bench {

struct NamedArgument {
  std::string name;  // without the leading "--"
  std::string value;
};

// Splits argv[1..] into named arguments. Names listed in `flags` take no value.
// False, with `problem` set, on a word that is not an option or a missing value.
bool splitArguments(int argc, char* argv[], const std::vector<std::string>& flags,
                    std::vector<NamedArgument>& arguments, std::string& problem);

// Whole-text numbers within bounds; false with `problem` naming the option.
bool readInteger(const NamedArgument& argument, long long low, long long high, long long& value,
                 std::string& problem);
bool readDecimal(const NamedArgument& argument, double low, double high, double& value,
                 std::string& problem);

// readInteger into a field of another integer type (the bounds must fit it).
template <typename Integer>
bool readInto(const NamedArgument& argument, long long low, long long high, Integer& field,
              std::string& problem) {
  long long value = 0;
  if (!readInteger(argument, low, high, value, problem)) return false;
  field = static_cast<Integer>(value);
  return true;
}

}  // namespace upecho::bench
