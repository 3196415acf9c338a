// Captures what the line library writes to std::cout, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ios>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace upecho::test {

// Stands in for std::cout's buffer: keeps everything written, notes where
// each flush happened, and can refuse one chosen write. It has no put area,
// so every insertion arrives as one write: text and numbers through xsputn,
// single characters (std::endl's newline) through overflow.
class TraceBuffer : public std::streambuf {
 public:
  // The `occurrence`-th write, from now on, of exactly `piece` fails; every
  // other write succeeds, before and after it.
  void failOn(const std::string& piece, int occurrence = 1);
  // Also copies every accepted write to file descriptor 2 at once, so that a
  // death test can see what reached the buffer before the process died.
  void mirrorToStandardError() { _mirror = true; }

  const std::string& written() const { return _written; }
  // Length of written() at each flush, in order.
  const std::vector<std::size_t>& flushes() const { return _flushes; }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int_type overflow(int_type character) override;
  int sync() override;

 private:
  bool accept(const std::string& piece);

  std::string _written;
  std::vector<std::size_t> _flushes;
  std::string _failingPiece;
  int _writesUntilFailure = 0;
  bool _mirror = false;
};

// Puts a TraceBuffer under std::cout with stream exceptions on badbit, as a
// program that wants to hear of a failing standard output would; gives the
// stream back as it was afterwards.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What was written from `mark` (an earlier written().size()) on.
  std::string writtenSince(std::size_t mark) const { return trace.written().substr(mark); }

  TraceBuffer trace;

 private:
  std::streambuf* _savedBuffer = nullptr;
  std::ios::iostate _savedExceptions = std::ios::goodbit;
};

// Names a parameterised case after the `name` field of its table row.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

}  // namespace upecho::test
