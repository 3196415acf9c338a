// Checking the students of a class, --jobs at once: each by a run of
// echo_check itself (the single-server form with --json) in the student's
// folder, on a port picked for it, within the student's time limit. SIGINT,
// SIGTERM and SIGHUP stop every run under way (each stops its server and
// still writes what it did) and start no new one.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "class_students.h"
#include "clock.h"

namespace upecho::check {

struct StudentRun {
  const Student* student = nullptr;
  bool ran = false;             // its check was started at all
  uint16_t port = 0;
  std::vector<std::string> command;  // as started, placeholders replaced
  std::string document;         // what that run wrote on standard output: its JSON document
  std::string errors;           // and on standard error
  int waitStatus = 0;
  bool limitReached = false;    // stopped at the time limit
  std::string interruption;     // "SIGINT" if the class's run was interrupted while it ran
  double seconds = 0;
};

struct ClassRunSettings {
  std::string address;               // ADDRESS as given
  sockaddr_in endpoint{};            // and as read
  std::vector<std::string> options;  // for each student's run, before ADDRESS PORT
  harness::Nanos limit = 0;
  int jobs = 1;
};

// Checks every student, calling `finished` (one call at a time) as each
// ends, in the order they end. Returns the name of the signal that
// interrupted the class ("" if none); students not started by then are
// passed to `finished` with `ran` false.
std::string runStudents(const std::vector<Student>& students, const ClassRunSettings& settings,
                        const std::function<void(StudentRun&)>& finished);

// The signal that has interrupted the class so far, runStudents' or one
// that came after it returned ("" if none): asked once the class's reports
// are written, so that one that came meanwhile still sets the status.
std::string interruptionSoFar();

}  // namespace upecho::check
