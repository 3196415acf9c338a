/*
 * Builds a message with two vsnprintf passes, one to measure and one to fill, then hands it
 * straight to write, past stdio's buffers.
 */
#include "whole_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace upecho::harness {

std::string formattedList(const char* format, va_list arguments) {
  va_list again;
  // Measuring uses up the list it is given, so it gets a copy and the filling pass the original.
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (length <= 0) return {};
  // One byte more for the NUL that vsnprintf writes: "abc" takes 4, and pop_back leaves 3.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.pop_back();
  return text;
}

std::string formatted(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = formattedList(format, arguments);
  va_end(arguments);
  return text;
}

void writeWhole(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

}  // namespace upecho::harness
