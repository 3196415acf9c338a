// A Line whose standard output fails under it, with stream exceptions on.
//
// Once a write has failed, std::cout stays bad, and every later write on it
// throws again. So only two failures let the exception reach the caller: the
// very first trace write (nothing has been made that a destructor would have
// to unmake) and a failing printLine (the caller clears the stream before the
// Line goes). Any other failing construction write makes the cleanup's
// "~Point()" throw in turn, inside a destructor, and a failing destructor
// write does the same: there the program must end at once.
#include <gtest/gtest.h>

#include <csignal>
#include <ios>
#include <string>

#include "line.h"
#include "trace_buffer.h"

namespace upecho::test {
namespace {

using LineFailure = TraceTest;

// Under the sanitizer run, LeakSanitizer fails this test if the hidden
// object's storage is not given back.
TEST_F(LineFailure, FailingFirstPointTraceReachesTheCallerWithNothingWritten) {
  trace.failOn("Point(int,int)");
  EXPECT_THROW(Line(1, 2, 3, 4), std::ios_base::failure);
  EXPECT_EQ(trace.written(), "");
}

struct PrintFailure {
  const char* name;
  const char* failingPiece;
  const char* writtenBefore;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const PrintFailure& row, std::ostream* out) { *out << row.name; }

class LinePrintFailure : public TraceTest, public ::testing::WithParamInterface<PrintFailure> {};

TEST_P(LinePrintFailure, ReachesTheCallerAndKeepsWhatWasWritten) {
  Line line(1, 2, 3, 4);
  std::size_t mark = trace.written().size();
  trace.failOn(GetParam().failingPiece);
  EXPECT_THROW(line.printLine(), std::ios_base::failure);
  EXPECT_EQ(writtenSince(mark), GetParam().writtenBefore);

  // Nothing was undone or broken: once cleared, the stream takes the whole line.
  std::cout.clear();
  mark = trace.written().size();
  line.printLine();
  EXPECT_EQ(writtenSince(mark), "(1,2)--------->(3,4)\n");
}

INSTANTIATE_TEST_SUITE_P(FailingWrites, LinePrintFailure,
                         ::testing::Values(PrintFailure{"OpeningParenthesis", "(", ""},
                                           PrintFailure{"FirstY", "2", "(1,"},
                                           PrintFailure{"Arrow", "--------->", "(1,2)"},
                                           PrintFailure{"SecondY", "4", "(1,2)--------->(3,"},
                                           PrintFailure{"Newline", "\n", "(1,2)--------->(3,4)"}),
                         caseName<PrintFailure>);

struct FatalFailure {
  const char* name;
  const char* failingPiece;
  int occurrence;
  const char* writtenBefore;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const FatalFailure& row, std::ostream* out) { *out << row.name; }

class LineDeathTest : public TraceTest, public ::testing::WithParamInterface<FatalFailure> {};

std::string quotedForRegex(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// The program must die by std::terminate (SIGABRT) with only what was
// written before the failure; an exception that reached this test instead
// would end the child differently and fail the expectation.
TEST_P(LineDeathTest, FailingWriteWithSomethingToUnmakeEndsTheProgramAtOnce) {
  const FatalFailure& failure = GetParam();
  trace.mirrorToStandardError();
  trace.failOn(failure.failingPiece, failure.occurrence);
  EXPECT_EXIT(
      {
        Line line(1, 2, 3, 4);
        line.printLine();
      },
      ::testing::KilledBySignal(SIGABRT),
      "^" + quotedForRegex(failure.writtenBefore) +
          "terminate called after throwing");
}

INSTANTIATE_TEST_SUITE_P(
    FailingWrites, LineDeathTest,
    ::testing::Values(
        FatalFailure{"SecondPoint", "Point(int,int)", 2, "Point(int,int)\n"},
        FatalFailure{"HiddenObject", "Line()", 1, "Point(int,int)\nPoint(int,int)\n"},
        FatalFailure{"HiddenObjectNewline", "\n", 3, "Point(int,int)\nPoint(int,int)\nLine()"},
        // The hidden object is held already, so the cleanup unmakes it and
        // dies at its "~Point()"; a Line that leaked it would let the
        // exception out to this test instead.
        FatalFailure{"Line", "Line(int*4)", 1, "Point(int,int)\nPoint(int,int)\nLine()\n"},
        FatalFailure{"UnmakingLine", "~Line()", 1,
                     "Point(int,int)\nPoint(int,int)\nLine()\nLine(int*4)\n(1,2)--------->(3,4)\n"},
        FatalFailure{"UnmakingSecondPoint", "~Point()", 1,
                     "Point(int,int)\nPoint(int,int)\nLine()\nLine(int*4)\n(1,2)--------->(3,4)\n~Line()\n"},
        FatalFailure{"UnmakingFirstPoint", "~Point()", 2,
                     "Point(int,int)\nPoint(int,int)\nLine()\nLine(int*4)\n(1,2)--------->(3,4)\n~Line()\n"
                     "~Point()\n"}),
    caseName<FatalFailure>);

}  // namespace
}  // namespace upecho::test
