// The students of a class folder (echo_check --class): every subfolder one
// submission, named by the subfolder, with the command that starts its
// server. Nothing of a submission is followed outside the folder: a
// subfolder or a command file that is a symbolic link is refused.
#pragma once

#include <string>
#include <vector>

namespace upecho::check {

struct Student {
  std::string name;                  // the subfolder's, safe as part of a file name
  int directory = -1;                // the subfolder, open (the server's working directory)
  std::vector<std::string> command;  // its server's command line, placeholders still in it
  std::string problem;               // why it cannot be started; the command is empty then
};

struct ClassFolder {
  std::vector<Student> students;     // in the order of their names
  std::vector<std::string> skipped;  // one line each: an entry that is no student, and why
  std::string problem;               // the folder cannot be read; nothing else is set then
};

// Reads FOLDER. A student without a file 'command' gets `fallback` (the
// COMMAND after --); one with neither has a problem.
ClassFolder readClassFolder(const std::string& folder, const std::vector<std::string>& fallback);

// The words of a command file's first line, split at blanks; false with
// `problem` set if the text cannot be a command.
bool commandWords(const std::string& text, std::vector<std::string>& words, std::string& problem);

// Closes every student's directory.
void closeStudents(ClassFolder& folder);

}  // namespace upecho::check

namespace upecho::check {

// True if `path` (which need not exist yet) is `folder` or lies inside it,
// symbolic links of both resolved.
bool insideFolder(const std::string& path, const std::string& folder);

}  // namespace upecho::check
