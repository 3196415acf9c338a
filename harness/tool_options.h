// How echo_check, echo_load and echo_soak read their command lines: options
// declared once with CLI11, with their ranges; one style of --help and of
// complaint for all three.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace upecho::harness {

// Accepts a whole number from `low` to `high`, written in decimal and nothing
// else; refuses with "wants a whole number from LOW to HIGH, not 'TEXT'".
CLI::Validator wholeNumberFrom(long long low, long long high);
// The same for a decimal number (such as 0.5 or 10).
CLI::Validator numberFrom(double low, double high);
// Accepts a loopback address (127.0.0.0/8 or localhost), for the tools that
// load a server and so must stay on this machine.
CLI::Validator loopbackHost();

// `text` cut at blanks into lines of at most `width` characters.
std::string wrapped(const std::string& text, std::size_t width);

// A command line's help, in the tools' one style: "usage: SYNOPSIS", the
// description, the options with their help texts, then the footer.
void useToolStyle(CLI::App& app, const std::string& synopsis);

// Parses argv. Returns -1 when the program is to go on; otherwise the status to
// exit with: 0 after printing the help on standard output, or `usageStatus`
// after "PROGRAM: PROBLEM", the synopsis and where the help is, on standard error.
int parseCommandLine(CLI::App& app, int argc, char* argv[], int usageStatus);

// Tells a usage error found after parsing, in the same form.
void writeUsageError(const CLI::App& app, const std::string& problem);

}  // namespace upecho::harness
