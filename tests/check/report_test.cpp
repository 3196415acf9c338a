// echo_check's reports of a run made up here, byte for byte: what came from
// outside (a command line, a case's detail) is escaped for JSON and XML, and
// shown visibly first, so that strict decoders take it and no terminal obeys it.
#include <gtest/gtest.h>

#include <string>

#include "report.h"

namespace upecho::check {
namespace {

// Every kind of byte the escaping has to care for: quote, backslash, tab,
// newline, ESC, a lone byte that is not UTF-8, a C1 control, XML's own.
const std::string kAwkward = "a\"b\\c\td\ne\x1b[2J\xff\xc2\x9b <&>'";

RunReport awkwardReport() {
  RunReport report;
  report.target = "127.0.0.1:8000";
  report.expect = "upper";
  report.command = "./server " + kAwkward;
  report.stdoutPath = "/tmp/o";
  report.stderrPath = "/tmp/e";
  report.results.push_back({"echo", {false, "saw " + kAwkward}, 0.5});
  report.results.push_back({"idle", {true, "fine"}, 1.25});
  report.seconds = 2;
  report.watched = {10, 11};
  report.stopped = 2;
  return report;
}

TEST(ReportText, ShowsControlsAndWhatIsNotUtf8AsEscapes) {
  EXPECT_EQ(visibleText(kAwkward), "a\"b\\c\td\ne\\x1b[2J\\xff\\xc2\\x9b <&>'");
  EXPECT_EQ(visibleText("caf\xc3\xa9 \x7f\x01"), "caf\xc3\xa9 \\x7f\\x01");
}

TEST(ReportJson, EscapesEveryStringFromOutside) {
  const std::string escaped = "a\\\"b\\\\c\\td\\ne\\\\x1b[2J\\\\xff\\\\xc2\\\\x9b <&>'";
  EXPECT_EQ(jsonDocument(awkwardReport()),
            "{\"target\": \"127.0.0.1:8000\", \"expect\": \"upper\", \"command\": \"./server " + escaped +
                "\", \"stdout\": \"/tmp/o\", \"stderr\": \"/tmp/e\", \"watched\": [10, 11], \"stopped\": 2, \"cases\": [\n"
                "  {\"name\": \"echo\", \"passed\": false, \"detail\": \"saw " + escaped +
                "\", \"seconds\": 0.500, \"verdict\": \"fail\"},\n"
                "  {\"name\": \"idle\", \"passed\": true, \"detail\": \"fine\", \"seconds\": 1.250, \"verdict\": \"pass\"}],\n"
                " \"strict\": false, \"slow\": 0, \"passed\": 1, \"failed\": 1}\n");
}

TEST(ReportJUnit, EscapesEveryStringFromOutside) {
  const std::string escaped = "a&quot;b\\c&#9;d&#10;e\\x1b[2J\\xff\\xc2\\x9b &lt;&amp;&gt;&apos;";
  const std::string counts = " tests=\"2\" failures=\"1\" errors=\"0\" time=\"2.000\"";
  EXPECT_EQ(junitDocument(awkwardReport()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"echo_check\"" + counts + ">\n"
            "  <testsuite name=\"echo_check 127.0.0.1:8000\"" + counts + ">\n"
            "    <properties>\n      <property name=\"command\" value=\"./server " + escaped + "\"/>\n"
            "    </properties>\n"
            "    <testcase classname=\"echo_check\" name=\"echo\" time=\"0.500\">\n"
            "      <failure message=\"saw " + escaped + "\">saw " + escaped + "</failure>\n"
            "    </testcase>\n"
            "    <testcase classname=\"echo_check\" name=\"idle\" time=\"1.250\"/>\n"
            "  </testsuite>\n</testsuites>\n");
}

}  // namespace
}  // namespace upecho::check
