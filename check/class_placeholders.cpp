/*
 * Fills the port and the address into each word of a command. The port goes in first, so a
 * "{port}" inside the address text stays as it is.
 */
#include "class_placeholders.h"

namespace upecho::check {
namespace {

std::string replacedIn(std::string word, const std::string& placeholder, const std::string& value) {
  // The search resumes behind the inserted value, so a value that holds its own placeholder cannot
  // loop forever.
  for (std::size_t at = word.find(placeholder); at != std::string::npos;
       at = word.find(placeholder, at + value.size())) {
    word.replace(at, placeholder.size(), value);
  }
  return word;
}

}  // namespace

std::vector<std::string> withPlaceholders(const std::vector<std::string>& command, const std::string& address,
                                          const std::string& port) {
  std::vector<std::string> words;
  for (const std::string& word : command) {
    words.push_back(replacedIn(replacedIn(word, "{port}", port), "{address}", address));
  }
  return words;
}

}  // namespace upecho::check
