/*
 * Turns the words of argv into name and value pairs, then reads single values as bounded numbers.
 * splitArguments only separates text; readInteger and readDecimal each check one pair afterwards.
 * All three return false with a message in problem, and the two readers write value only on
 * success.
 */
#include "arguments.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace upecho::bench {
namespace {

bool isFlag(const std::vector<std::string>& flags, const std::string& name) {
  return std::find(flags.begin(), flags.end(), name) != flags.end();
}

std::string boundsText(const NamedArgument& argument, const std::string& low, const std::string& high) {
  return "--" + argument.name + " wants a number from " + low + " to " + high + ", not '" +
         argument.value + "'";
}

std::string decimalText(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", number);
  return text;
}

}  // namespace

bool splitArguments(int argc, char* argv[], const std::vector<std::string>& flags,
                    std::vector<NamedArgument>& arguments, std::string& problem) {
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // A bare "--" has size 2 and is refused as well, since no name follows the dashes.
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
      problem = "unexpected argument '" + word + "'";
      return false;
    }
    NamedArgument argument;
    std::size_t equals = word.find('=');
    argument.name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    if (equals != std::string::npos) {
      argument.value = word.substr(equals + 1);
    } else if (!isFlag(flags, argument.name)) {
      if (i + 1 >= argc) {
        problem = "--" + argument.name + " needs a value";
        return false;
      }
      // The next word is taken whatever it looks like, so "--low -5" gives the value "-5"; the
      // increment keeps the loop from reading it again as an option.
      argument.value = argv[++i];
    }
    arguments.push_back(argument);
  }
  return true;
}

bool readInteger(const NamedArgument& argument, long long low, long long high, long long& value,
                 std::string& problem) {
  const char* text = argument.value.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an earlier error would make a good
  // number fail.
  errno = 0;
  long long parsed = std::strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
    problem = boundsText(argument, std::to_string(low), std::to_string(high));
    return false;
  }
  value = parsed;
  return true;
}

bool readDecimal(const NamedArgument& argument, double low, double high, double& value,
                 std::string& problem) {
  const char* text = argument.value.c_str();
  char* end = nullptr;
  errno = 0;
  double parsed = std::strtod(text, &end);
  // strtod accepts "inf" and "nan", and a NaN would pass both comparisons with the bounds, so
  // isfinite has to refuse it.
  if (*text == '\0' || *end != '\0' || errno != 0 || !std::isfinite(parsed) || parsed < low ||
      parsed > high) {
    problem = boundsText(argument, decimalText(low), decimalText(high));
    return false;
  }
  value = parsed;
  return true;
}

}  // namespace upecho::bench
