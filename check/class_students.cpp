/*
 * Turns a class folder into a list of students, each with an open directory and a command or the
 * reason it has none. readClassFolder sorts and filters the entries, opens each remaining
 * subfolder, and lets readStudent choose between the fallback and the words that commandWords cuts
 * from the command file. Lookups below the class folder go through open directory descriptors, not
 * through rebuilt paths. The students' descriptors stay open in the result until closeStudents is
 * called. insideFolder stands apart and only compares resolved paths.
 */
#include "class_students.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "report.h"

namespace upecho::check {
namespace {

// A command line is one short line; more is not a command.
constexpr std::size_t kCommandFileLimit = 4096;

std::vector<std::string> entryNames(int directory) {
  std::vector<std::string> names;
  // closedir also closes the descriptor its listing was made from, so the listing gets a duplicate
  // and the caller's stays usable.
  const int listed = dup(directory);
  if (listed < 0) return names;
  DIR* listing = fdopendir(listed);
  if (listing == nullptr) {
    close(listed);
    return names;
  }
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// The file's text, at most the limit and one byte more; false with `problem` set.
bool readCommandFile(int directory, std::string& text, std::string& problem) {
  // With O_NONBLOCK, opening a named pipe returns at once instead of waiting for a writer; the
  // fstat below then refuses it. O_NOFOLLOW makes a symbolic link fail with ELOOP.
  const int fd = openat(directory, "command", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    problem = errno == ELOOP ? "its file 'command' is a symbolic link, not followed"
                             : std::string("cannot read its file 'command': ") + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    problem = "its 'command' is not a regular file";
    return false;
  }
  // The extra byte lets commandWords tell a full file from one too long: 4096 bytes pass, while a
  // file of 5000 arrives as 4097 and is refused.
  char buffer[kCommandFileLimit + 1];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t count = read(fd, buffer + got, sizeof buffer - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  close(fd);
  text.assign(buffer, got);
  return true;
}

void readStudent(const std::string& name, const std::vector<std::string>& fallback, Student& student) {
  student.name = name;
  std::string text;
  std::string problem;
  struct stat status {};
  // Only a missing entry leads to the fallback. A symbolic link counts as present even if its
  // target is gone, because it is not followed here, and is then refused by readCommandFile.
  if (fstatat(student.directory, "command", &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    student.command = fallback;
    if (fallback.empty()) student.problem = "no file 'command' in its folder, and no COMMAND after --";
    return;
  }
  if (!readCommandFile(student.directory, text, problem) || !commandWords(text, student.command, problem)) {
    student.command.clear();
    student.problem = problem;
  }
}

}  // namespace

bool commandWords(const std::string& text, std::vector<std::string>& words, std::string& problem) {
  words.clear();
  if (text.size() > kCommandFileLimit) {
    problem = "its file 'command' is longer than " + std::to_string(kCommandFileLimit) + " bytes";
    return false;
  }
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find('\0') != std::string::npos) {
    problem = "its file 'command' holds a zero byte";
    return false;
  }
  // Quotes and backslashes have no meaning here. For "./srv  80" the first word is 0 to 5, from
  // moves on to 7, find_first_of finds no blank and min makes the end 9, giving "80"; the next
  // search returns npos and ends the loop.
  for (std::size_t from = line.find_first_not_of(" \t"); from != std::string::npos;) {
    const std::size_t end = std::min(line.find_first_of(" \t", from), line.size());
    words.push_back(line.substr(from, end - from));
    from = line.find_first_not_of(" \t", end);
  }
  if (words.empty()) problem = "its file 'command' has no command on its first line";
  return !words.empty();
}

ClassFolder readClassFolder(const std::string& folder, const std::vector<std::string>& fallback) {
  ClassFolder found;
  const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    found.problem = "cannot read " + folder + ": " + std::strerror(errno);
    return found;
  }
  for (const std::string& name : entryNames(directory)) {
    // Hidden entries (".git", editors' files) are nobody's submission.
    if (name.empty() || name[0] == '.') continue;
    struct stat status {};
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string shown = folder + "/" + visibleText(name);
    if (S_ISLNK(status.st_mode)) {
      found.skipped.push_back(shown + ": a symbolic link, not followed");
      continue;
    }
    if (!S_ISDIR(status.st_mode)) continue;
    // Its name names its reports: it must be text that a terminal cannot obey.
    if (visibleText(name) != name) {
      found.skipped.push_back(shown + ": a name with control bytes or bytes that are not UTF-8");
      continue;
    }
    Student student;
    // The entry may have been replaced since fstatat looked at it, so the open itself insists
    // again on a directory that is no link.
    student.directory = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (student.directory < 0) {
      found.skipped.push_back(shown + ": " + std::strerror(errno));
      continue;
    }
    readStudent(name, fallback, student);
    found.students.push_back(std::move(student));
  }
  close(directory);
  return found;
}

// Student does not close its descriptor itself, so whoever holds the ClassFolder calls this once
// the directories are no longer needed. The -1 makes a second call do nothing.
void closeStudents(ClassFolder& folder) {
  for (Student& student : folder.students) {
    if (student.directory >= 0) close(student.directory);
    student.directory = -1;
  }
}

}  // namespace upecho::check

namespace upecho::check {
namespace {

// The path with its symbolic links resolved; the part that does not exist
// yet is kept as written.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) != nullptr) return buffer;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return resolved(".") + "/" + trimmed;
  if (slash == 0) return trimmed;
  // Resolves the parent and puts the last part back: for "reports/new.xml" with only "reports"
  // there, it resolves "reports" and appends "/new.xml".
  return resolved(trimmed.substr(0, slash)) + trimmed.substr(slash);
}

}  // namespace

bool insideFolder(const std::string& path, const std::string& folder) {
  const std::string inner = resolved(path);
  const std::string outer = resolved(folder);
  // The added slash keeps "/a/class2" from counting as inside "/a/class". The root already ends in
  // one, and "//" would match no resolved path.
  return inner == outer || inner.rfind(outer == "/" ? outer : outer + "/", 0) == 0;
}

}  // namespace upecho::check
