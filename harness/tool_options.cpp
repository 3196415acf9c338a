/*
 * Gives command-line tools built on CLI11 a common help layout, argument checks and error wording.
 * A validator returns an empty string to accept a value, or a "wants ..." text that CLI11 throws
 * as a ValidationError and parseCommandLine turns into a usage message. useToolStyle must come
 * before parsing, because the synopsis shown in both help and errors is kept in the formatter it
 * installs.
 */
#include "tool_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "connect.h"
#include "whole_line.h"

namespace upecho::harness {
namespace {

// %g drops trailing zeros, so a limit of 1 reads "1", where std::to_string would give "1.000000".
std::string decimalText(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", number);
  return text;
}

constexpr std::size_t kHelpWidth = 80;
constexpr std::size_t kNameColumn = 26;

class ToolFormatter : public CLI::Formatter {
 public:
  explicit ToolFormatter(std::string synopsis) : synopsis_(std::move(synopsis)) { column_width(kNameColumn); }
  // Empty because make_description already writes the usage line.
  std::string make_usage(const CLI::App*, std::string) const override { return {}; }
  // The value's name alone: whether it is required, and what goes with
  // what, the help text says in words.
  std::string make_option_opts(const CLI::Option* option) const override {
    // A type size of 0 marks a flag, which takes no value to name.
    return option->get_type_size() == 0 ? std::string() : " " + option->get_type_name();
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return wrapped(option->get_description(), kHelpWidth - kNameColumn);
  }
  std::string make_description(const CLI::App* app) const override {
    return "usage: " + synopsis_ + "\n" + app->get_description() + "\n";
  }
  const std::string& synopsis() const { return synopsis_; }

 private:
  std::string synopsis_;
};

// The option a CLI11 message is about: the text before its first colon.
std::string subjectOf(const std::string& message) { return message.substr(0, message.find(':')); }

// CLI11's wording where ours is plainer.
std::string problemText(const CLI::ParseError& error) {
  const std::string message = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const std::size_t colon = message.find(": ");
    return "unexpected argument: " + (colon == std::string::npos ? message : message.substr(colon + 2));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr &&
      message.find("missing") != std::string::npos) {
    return subjectOf(message) + " needs a value";
  }
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    // "--port: wants ..." reads as "--port wants ...".
    const std::size_t colon = message.find(": ");
    if (colon != std::string::npos) return message.substr(0, colon) + message.substr(colon + 1);
  }
  return message;
}

}  // namespace

std::string wrapped(const std::string& text, std::size_t width) {
  std::string out;
  std::size_t lineStart = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t wordEnd = text.find(' ', position);
    if (wordEnd == std::string::npos) wordEnd = text.size();
    // A word that would end past `width` starts a new line, by turning the space before it into
    // the break. With width 5, "aa bb cc" becomes "aa bb" and "cc", as cc would end at 8. A word
    // longer than `width` stays whole on a line of its own.
    if (wordEnd - lineStart > width && position > lineStart) {
      out.back() = '\n';
      lineStart = position;
    }
    out.append(text, position, wordEnd - position);
    if (wordEnd < text.size()) out += ' ';
    position = wordEnd + 1;
  }
  return out;
}

CLI::Validator wholeNumberFrom(long long low, long long high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        // Empty text has to be refused separately, since strtoll then leaves `end` on the
        // terminator and gives 0. errno catches overflow, where the value is clamped to a limit of
        // long long and could still lie in range; "12x" fails on `end`.
        if (!text.empty() && *end == '\0' && errno == 0 && value >= low && value <= high) return {};
        return "wants a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ", not '" +
               text + "'";
      },
      "");
}

CLI::Validator numberFrom(double low, double high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &end);
        // strtod also reads "inf" and "nan"; isfinite refuses both whatever the limits are.
        if (!text.empty() && *end == '\0' && errno == 0 && std::isfinite(value) && value >= low && value <= high) {
          return {};
        }
        return "wants a number from " + decimalText(low) + " to " + decimalText(high) + ", not '" + text + "'";
      },
      "");
}

CLI::Validator loopbackHost() {
  return CLI::Validator(
      [](std::string& host) -> std::string {
        sockaddr_in address{};
        std::string problem;
        // Only the verdict counts here: the port 1, the address filled in and the problem text are
        // all dropped.
        if (loopbackAddress(host, 1, address, problem)) return {};
        return "wants a loopback address (127.0.0.0/8 or localhost), not '" + host + "'";
      },
      "");
}

void useToolStyle(CLI::App& app, const std::string& synopsis) {
  app.formatter(std::make_shared<ToolFormatter>(synopsis));
  app.set_help_flag("-h,--help", "show this help and exit");
}

// Returns -1 to go on, else the status to exit with. CallForHelp derives from ParseError, so it
// has to be caught first, or a request for help would be reported as a usage error.
int parseCommandLine(CLI::App& app, int argc, char* argv[], int usageStatus) {
  try {
    app.parse(argc, argv);
    return -1;
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& error) {
    writeUsageError(app, problemText(error));
    return usageStatus;
  }
}

void writeUsageError(const CLI::App& app, const std::string& problem) {
  // Null if `app` was not given a ToolFormatter by useToolStyle; the app's name then stands in for
  // the synopsis.
  const auto style = std::dynamic_pointer_cast<ToolFormatter>(app.get_formatter());
  const std::string synopsis = style ? style->synopsis() : app.get_name();
  const std::string& name = app.get_name();
  writeWhole(name + ": " + problem + "\nusage: " + synopsis + "\nRun '" + name + " --help' for the options.\n");
}

}  // namespace upecho::harness
