/*
 * Turns one RunReport into a table on stdout, a JSON document and a JUnit XML document. The print
 * functions write and flush as the run goes on, while jsonDocument and junitDocument only build a
 * string for the caller. The summary and both documents take their totals from the same counting
 * methods, which go over `results` afresh at each call. In the two documents, free text goes
 * through visibleText before it is escaped for the format.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kept_output.h"
#include "visible_text.h"

namespace upecho::check {
namespace {

constexpr char kGreen[] = "\033[32m";
constexpr char kRed[] = "\033[31m";
constexpr char kYellow[] = "\033[33m";
constexpr char kPlain[] = "\033[0m";

std::string painted(const std::string& text, const char* colour, bool on) {
  return on ? colour + text + kPlain : text;
}

// A JSON string of the visible form of `text`, so valid UTF-8 that strict
// decoders take.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // Visible, it holds no control byte but tab and newline.
  for (char c : visibleText(text)) {
    // The visible form writes an escape byte as \x1b, and its backslash is doubled here to \\x1b,
    // so a decoder gives back those four characters and does not meet a bad JSON escape.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// A control character that XML 1.0 cannot carry (none is left by then) would become '?'.
std::string xmlText(const std::string& text) {
  std::string out;
  // One pass over the visible form, so the ampersand of a reference just added is not escaped a
  // second time.
  for (char c : visibleText(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // As references, so that an attribute keeps them (a parser makes a
      // space of a newline or tab written as it is there).
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default:
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative; without the cast it would
        // count as below 0x20 and turn into '?'.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

namespace {

std::string secondsField(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// "1234 (the command's), 1240 and 1241".
std::string processList(const std::vector<int>& pids) {
  std::string text;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += i + 1 == pids.size() ? " and " : ", ";
    text += std::to_string(pids[i]) + (i == 0 ? " (the command's)" : "");
  }
  return text.empty() ? "none" : text;
}

}  // namespace

std::string visibleText(const std::string& text) {
  // Room for kVisibleBytesPerByte bytes for each input byte; the count showVisibly returns then
  // sets the length of the string, so the unused rest is left out.
  std::vector<char> shown(upecho::kVisibleBytesPerByte * text.size());
  return {shown.data(), upecho::showVisibly(text.data(), text.size(), shown.data())};
}

// A slow case has its passed flag set too, so it is left out here and counted by slow() alone.
int RunReport::passed() const {
  return static_cast<int>(std::count_if(results.begin(), results.end(),
                                        [](const CaseResult& r) { return r.verdict.passed && !r.verdict.slow; }));
}

int RunReport::skipped() const {
  return static_cast<int>(
      std::count_if(results.begin(), results.end(), [](const CaseResult& r) { return r.verdict.skipped; }));
}

int RunReport::slow() const {
  return static_cast<int>(std::count_if(results.begin(), results.end(),
                                        [](const CaseResult& r) { return r.verdict.passed && r.verdict.slow; }));
}

// What the other three counts leave over: 10 results with 6 passed, 1 slow and 2 skipped give 1
// failed. This holds only while a skipped verdict is not marked passed as well, or it would be
// taken off twice.
int RunReport::failed() const { return static_cast<int>(results.size()) - passed() - slow() - skipped(); }

// Skipped cases do not matter here, and an empty list of results gives true.
bool RunReport::allPassed() const { return failed() == 0 && (!strict || slow() == 0); }

namespace {

std::string verdictWord(const Verdict& verdict) {
  // Skipped is asked first, since a skipped verdict with its passed flag unset would otherwise
  // read as a failure; printCaseLine keeps the same order.
  if (verdict.skipped) return "skipped";
  if (!verdict.passed) return "fail";
  return verdict.slow ? "slow" : "pass";
}

}  // namespace

void printHeading(const RunReport& report, bool) {
  std::printf("echo_check: %s, expecting %s echoes (--expect %s)\n", report.target.c_str(),
              report.expect == "upper" ? "upper-cased" : "unchanged", report.expect.c_str());
  if (!report.command.empty()) {
    std::printf("started: %s\n", visibleText(report.command).c_str());
  }
  // Output to a pipe or file is held back in a buffer, so the flush makes the heading show before
  // the first case.
  std::fflush(stdout);
}

void printCaseLine(const CaseResult& result, bool colour) {
  // The four words have the same length, which keeps the columns straight without a field width;
  // printf would count the bytes of the colour escapes in such a width.
  const std::string verdict = result.verdict.skipped  ? painted("SKIP", kYellow, colour)
                              : !result.verdict.passed ? painted("FAIL", kRed, colour)
                              : result.verdict.slow ? painted("SLOW", kYellow, colour)
                                                    : painted("PASS", kGreen, colour);
  std::printf("  %s  %-11s %7.2f s  %s\n", verdict.c_str(), result.name.c_str(), result.seconds,
              visibleText(result.verdict.detail).c_str());
  std::fflush(stdout);
}

void printSummary(const RunReport& report, bool colour) {
  if (!report.notRun.empty()) {
    std::string names;
    for (const std::string& name : report.notRun) names += (names.empty() ? "" : ", ") + name;
    std::printf("not run, as they watch a server started with -- COMMAND: %s\n", names.c_str());
  }
  if (report.command.empty()) {
    std::printf("not seen from here: %s\n", kUnseenWhenListening);
  }
  if (!report.reason.empty()) {
    std::printf("%s after %zu cases; every process of the command was stopped\n", report.reason.c_str(),
                report.results.size());
  }
  if (!report.command.empty()) {
    if (report.outputKept) {
      // The shift by 20 divides by 1048576, so a cap of 3145728 bytes reads as 3 MiB; a cap that
      // is no whole number of MiB would be rounded down.
      const std::string beyond = report.outputBeyondCap == 0 ? std::string()
                                 : " (" + std::to_string(report.outputBeyondCap) +
                                       " bytes beyond their cap of " + std::to_string(harness::kKeptOutputCap >> 20) +
                                       " MiB each counted, not kept)";
      std::printf("the server's output: %s and %s%s\n", visibleText(report.stdoutPath).c_str(),
                  visibleText(report.stderrPath).c_str(), beyond.c_str());
    }
    std::printf("its processes: %s; %d still ran and %s stopped at the end\n", processList(report.watched).c_str(),
                report.stopped, report.stopped == 1 ? "was" : "were");
  }
  if (report.acceptsAfterStop) {
    std::printf("%s still accepts connections after the stop: something echo_check did not start holds it\n",
                report.target.c_str());
  }
  const int failed = report.failed();
  const std::string slow = report.slow() > 0 ? std::to_string(report.slow()) + " slow, " : "";
  const std::string skipped = report.skipped() > 0 ? std::to_string(report.skipped()) + " skipped, " : "";
  const std::string counts =
      std::to_string(report.passed()) + " passed, " + slow + skipped + std::to_string(failed) + " failed";
  // Failure is asked first, so slow cases under --strict show red; yellow is left for a run that
  // passed with slow cases.
  const char* colouring = !report.allPassed() ? kRed : report.slow() > 0 ? kYellow : kGreen;
  std::printf("%s in %.1f s\n", painted(counts, colouring, colour).c_str(), report.seconds);
  if (report.slow() > 0) {
    std::printf("slow: correct bytes were still coming when a case's time ran out; %s\n",
                report.strict ? "counted as failed (--strict)" : "not a failure (--strict makes it one)");
  }
  std::fflush(stdout);
}

// Keys that have nothing to tell are left out, so a reader must take a missing one, such as
// "reason" or "skipped", as empty or zero.
std::string jsonDocument(const RunReport& report) {
  std::string out = "{\"target\": " + jsonString(report.target) + ", \"expect\": " + jsonString(report.expect);
  if (!report.command.empty()) {
    out += ", \"command\": " + jsonString(report.command);
    if (report.outputKept && !report.stdoutPath.empty()) {
      out += ", \"stdout\": " + jsonString(report.stdoutPath) + ", \"stderr\": " + jsonString(report.stderrPath);
    }
    out += ", \"watched\": [";
    for (std::size_t i = 0; i < report.watched.size(); ++i) {
      out += (i == 0 ? "" : ", ") + std::to_string(report.watched[i]);
    }
    out += "], \"stopped\": " + std::to_string(report.stopped);
  }
  if (report.command.empty()) out += ", \"unseen\": " + jsonString(kUnseenWhenListening);
  if (report.acceptsAfterStop) out += ", \"accepts_after_stop\": true";
  if (report.outputBeyondCap > 0) out += ", \"output_beyond_cap\": " + std::to_string(report.outputBeyondCap);
  if (!report.unchecked.empty()) out += ", \"unchecked\": " + jsonString(report.unchecked);
  if (!report.reason.empty()) out += ", \"reason\": " + jsonString(report.reason);
  out += ", \"cases\": [";
  for (std::size_t i = 0; i < report.results.size(); ++i) {
    const CaseResult& result = report.results[i];
    // A slow case has "passed" true here, though the total "passed" below leaves it out; "verdict"
    // tells the two apart. That word needs no escaping, as verdictWord returns one of four fixed
    // ones.
    out += std::string(i == 0 ? "\n" : ",\n") + "  {\"name\": " + jsonString(result.name) +
           ", \"passed\": " + (result.verdict.passed ? "true" : "false") +
           ", \"detail\": " + jsonString(result.verdict.detail) + ", \"seconds\": " + secondsField(result.seconds) +
           ", \"verdict\": \"" + verdictWord(result.verdict) + "\"}";
  }
  out += "],\n \"strict\": " + std::string(report.strict ? "true" : "false") +
         ", \"slow\": " + std::to_string(report.slow()) +
         (report.skipped() > 0 ? ", \"skipped\": " + std::to_string(report.skipped()) : std::string()) +
         ", \"passed\": " + std::to_string(report.passed()) +
         ", \"failed\": " + std::to_string(report.failed()) + "}\n";
  return out;
}

namespace {

// `name` goes in unescaped, so it must be a plain word that needs no escaping in XML; `value` may
// be any text.
std::string property(const std::string& name, const std::string& value) {
  return "      <property name=\"" + name + "\" value=\"" + xmlText(value) + "\"/>\n";
}

}  // namespace

std::string junitDocument(const RunReport& report) {
  // 2 failed and 1 slow make 3 failures under --strict and 2 without it.
  const int failures = report.failed() + (report.strict ? report.slow() : 0);
  const std::string skipped =
      report.skipped() > 0 ? " skipped=\"" + std::to_string(report.skipped()) + "\"" : std::string();
  const std::string counts = " tests=\"" + std::to_string(report.results.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"0\"" + skipped + " time=\"" +
                             secondsField(report.seconds) + "\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"echo_check\"" + counts + ">\n";
  out += "  <testsuite name=\"" + xmlText("echo_check " + report.target) + "\"" + counts + ">\n";
  std::string properties;
  if (!report.command.empty()) properties += property("command", report.command);
  if (!report.unchecked.empty()) properties += property("unchecked", report.unchecked);
  if (!report.reason.empty()) properties += property("reason", report.reason);
  if (!properties.empty()) out += "    <properties>\n" + properties + "    </properties>\n";
  for (const CaseResult& result : report.results) {
    // The start tag is left open here; each branch below ends it and writes its own close.
    out += "    <testcase classname=\"echo_check\" name=\"" + xmlText(result.name) + "\" time=\"" +
           secondsField(result.seconds) + "\"";
    if (result.verdict.skipped) {
      out += ">\n      <skipped message=\"" + xmlText(result.verdict.detail) + "\"/>\n    </testcase>\n";
      continue;
    }
    if (result.verdict.passed && !result.verdict.slow) {
      out += "/>\n";
      continue;
    }
    // The detail of a slow case is kept as plain output, which does not mark the case as failed.
    if (result.verdict.slow && !report.strict) {
      out += ">\n      <system-out>" + xmlText(result.verdict.detail) + "</system-out>\n    </testcase>\n";
      continue;
    }
    // Only a failed case, or a slow one under --strict, gets this far.
    out += ">\n      <failure message=\"" + xmlText(result.verdict.detail) + "\">" + xmlText(result.verdict.detail) +
           "</failure>\n    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace upecho::check
