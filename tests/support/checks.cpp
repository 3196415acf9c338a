/*
 * Polls a condition against a steady-clock deadline, and counts text matches.
 */
#include "checks.h"

#include <chrono>
#include <thread>

namespace upecho::test {

bool eventually(const std::function<bool()>& condition, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // Checked after the condition, so even a zero timeout tries it once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

std::size_t countOf(const std::string& text, const std::string& piece) {
  // An empty piece would match without moving `at` on, and the loop would never end.
  if (piece.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

}  // namespace upecho::test
