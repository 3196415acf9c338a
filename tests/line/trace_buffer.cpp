/*
 * Stands in for the buffer of std::cout, recording what is written and where it is flushed, and
 * refusing a chosen write on request. Both write paths go through accept, whose refusal sets
 * badbit, which the fixture turns into an exception.
 */
#include "trace_buffer.h"

#include <unistd.h>

#include <cerrno>

namespace upecho::test {

void TraceBuffer::failOn(const std::string& piece, int occurrence) {
  _failingPiece = piece;
  _writesUntilFailure = occurrence;
}

bool TraceBuffer::accept(const std::string& piece) {
  // Only matching pieces count down: with occurrence 2 the first passes and the second is refused.
  // At 0 the failure is spent.
  if (_writesUntilFailure > 0 && piece == _failingPiece && --_writesUntilFailure == 0) {
    return false;
  }
  _written += piece;
  if (_mirror) {
    std::size_t done = 0;
    while (done < piece.size()) {
      ssize_t count = ::write(2, piece.data() + done, piece.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
    }
  }
  return true;
}

std::streamsize TraceBuffer::xsputn(const char* text, std::streamsize count) {
  return accept(std::string(text, static_cast<std::size_t>(count))) ? count : 0;
}

TraceBuffer::int_type TraceBuffer::overflow(int_type character) {
  // An eof argument carries no character, so success is reported without recording anything.
  if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
  return accept(std::string(1, traits_type::to_char_type(character))) ? character : traits_type::eof();
}

int TraceBuffer::sync() {
  // Stores the length written so far, so flushes can be compared with line ends.
  _flushes.push_back(_written.size());
  return 0;
}

void TraceTest::SetUp() {
  _savedBuffer = std::cout.rdbuf(&trace);
  _savedExceptions = std::cout.exceptions();
  std::cout.exceptions(std::ios::badbit);
}

void TraceTest::TearDown() {
  // Clear before restoring the mask, or a stream left bad would throw here.
  std::cout.clear();
  std::cout.exceptions(_savedExceptions);
  std::cout.rdbuf(_savedBuffer);
}

}  // namespace upecho::test
