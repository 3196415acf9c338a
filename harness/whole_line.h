// Messages on standard error that arrive whole: formatted first, then written
// with one call, so that lines from several threads, or from a server that
// shares the stream, never mix.
#pragma once

#include <cstdarg>
#include <string>

namespace upecho::harness {

// `format` filled in, as printf does.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formattedList(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// Writes all of `text` to standard error in one write where the kernel allows
// (it takes up to a pipe's buffer at once), retrying after EINTR and short writes.
void writeWhole(const std::string& text);

}  // namespace upecho::harness
