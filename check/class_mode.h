// echo_check --class FOLDER: every student of the folder checked, --jobs at
// once, and the class's reports written to --reports DIR.
#pragma once

#include "check_options.h"

namespace upecho::check {

// Exit status of --class when FOLDER cannot be read or holds no student.
constexpr int kNoClass = 3;

// Grades the class; the exit status.
int gradeClass(const CheckOptions& options);

}  // namespace upecho::check
