// What a Line writes while it is made, printed and unmade.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "line.h"
#include "trace_buffer.h"

// Two Lines must never share one hidden object: copying and assigning do not
// compile, and neither do moves (a moved-from Line would own nothing).
static_assert(!std::is_copy_constructible_v<Line>);
static_assert(!std::is_copy_assignable_v<Line>);
static_assert(!std::is_move_constructible_v<Line>);
static_assert(!std::is_move_assignable_v<Line>);

// Line::LineImpl::Point::_iz is part of what the library exports, but its
// class is not visible here; reach the symbol by its linker name.
extern int pointStaticIz asm("_ZN4Line8LineImpl5Point3_izE");

namespace upecho::test {
namespace {

using LineTrace = TraceTest;

TEST_F(LineTrace, MakingPrintingAndUnmakingWriteTheEightTraceLines) {
  {
    Line line(1, 2, 3, 4);
    line.printLine();
  }
  EXPECT_EQ(trace.written(),
            "Point(int,int)\n"
            "Point(int,int)\n"
            "Line()\n"
            "Line(int*4)\n"
            "(1,2)--------->(3,4)\n"
            "~Line()\n"
            "~Point()\n"
            "~Point()\n");
}

TEST_F(LineTrace, EveryTraceLineIsFlushedAsItEndsAndNothingElseIs) {
  {
    Line line(1, 2, 3, 4);
    line.printLine();
  }
  std::vector<std::size_t> lineEnds;
  for (std::size_t at = 0; at < trace.written().size(); ++at) {
    if (trace.written()[at] == '\n') lineEnds.push_back(at + 1);
  }
  EXPECT_EQ(trace.flushes(), lineEnds);
}

TEST_F(LineTrace, PrintingAConstLineTwiceWritesTheLineTwiceAndNothingBetween) {
  const Line line(5, 6, 7, 8);
  std::size_t mark = trace.written().size();
  line.printLine();
  line.printLine();
  EXPECT_EQ(writtenSince(mark), "(5,6)--------->(7,8)\n(5,6)--------->(7,8)\n");
}

TEST_F(LineTrace, UnmakingWritesTheLineTraceBeforeBothPointTraces) {
  std::optional<Line> line;
  line.emplace(0, 0, 1, 1);
  std::size_t mark = trace.written().size();
  line.reset();
  EXPECT_EQ(writtenSince(mark), "~Line()\n~Point()\n~Point()\n");
}

TEST(LineExports, PointStaticIzIsVisibleToTheLinkerAndStartsAtZero) {
  EXPECT_EQ(pointStaticIz, 0);
}

struct Coordinates {
  const char* name;
  int x1, y1, x2, y2;
  std::string printed;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const Coordinates& row, std::ostream* out) { *out << row.name; }

class LinePrint : public TraceTest, public ::testing::WithParamInterface<Coordinates> {};

TEST_P(LinePrint, PrintsFirstPointArrowSecondPointInPlainDecimal) {
  const Coordinates& c = GetParam();
  Line line(c.x1, c.y1, c.x2, c.y2);
  std::size_t mark = trace.written().size();
  line.printLine();
  EXPECT_EQ(writtenSince(mark), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Coordinates, LinePrint,
    ::testing::Values(Coordinates{"Positive", 1, 2, 3, 4, "(1,2)--------->(3,4)\n"},
                      Coordinates{"Negative", -1, 0, 0, -7, "(-1,0)--------->(0,-7)\n"},
                      Coordinates{"Extremes", INT_MIN, INT_MAX, 0, 0, "(-2147483648,2147483647)--------->(0,0)\n"}),
    caseName<Coordinates>);

}  // namespace
}  // namespace upecho::test
