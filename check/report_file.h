// A file that echo_check writes a report to (--junit), written so that a run
// that ends early or fails leaves what was there before: a temporary file
// beside the target, renamed over it only when whole. A character device or
// a FIFO is written directly (never removed, never truncated); anything else
// that is not a regular file is refused before any case runs.
#pragma once

#include <string>

namespace upecho::check {

struct ReportFile {
  std::string path;       // as given
  std::string target;     // the file it ends in (a symbolic link followed)
  std::string temporary;  // beside the target; empty when written directly
  int fd = -1;
};

// Makes ready to write `path`, before the run: the temporary file, or the
// device or FIFO opened (a FIFO only if something reads it). False with
// `problem` set if the report could not be written there.
bool openReportFile(const std::string& path, ReportFile& file, std::string& problem);

// Writes `text` whole and puts it in place. False with `problem` set; the
// target is then as it was (or has what a device or FIFO took).
bool finishReportFile(ReportFile& file, const std::string& text, std::string& problem);

// Gives the report up: the temporary file removed, nothing else touched.
void abandonReportFile(ReportFile& file);

}  // namespace upecho::check
