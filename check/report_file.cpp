/*
 * Puts a report at a path so that a regular file there is either replaced whole or left as it was.
 * openReportFile looks at what the path is and opens a temporary file beside the target;
 * finishReportFile writes it, syncs it and renames it over the target, or calls abandonReportFile
 * on an error. Character devices and FIFOs are written directly: an empty `temporary` tells the
 * later steps to skip the sync, rename and unlink.
 */
#include "report_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "clock.h"

namespace upecho::check {
namespace {

// A FIFO's reader that takes nothing for this long is given up on.
constexpr harness::Nanos kWritePatience = 10 * harness::kNanosPerSecond;

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// out/r.xml gives out, /r.xml gives /, and a bare r.xml gives the current directory.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string failed(const std::string& path, int error) { return "cannot write " + path + ": " + std::strerror(error); }

// Writes all of `text`, waiting for room (a FIFO's reader) at most kWritePatience in all.
int writeAll(int fd, const std::string& text) {
  const harness::Nanos deadline = harness::monotonicNow() + kWritePatience;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno != EAGAIN) return errno;
    const harness::Nanos left = deadline - harness::monotonicNow();
    if (left <= 0) return ETIMEDOUT;
    pollfd room{fd, POLLOUT, 0};
    // Rounded up, so that less than a millisecond left still waits 1 ms instead of polling with 0
    // in a busy loop.
    if (poll(&room, 1, static_cast<int>(left / harness::kNanosPerMilli) + 1) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

bool openDirectly(const std::string& path, bool fifo, ReportFile& file, std::string& problem) {
  // Non-blocking, so that a FIFO nobody reads is told at once instead of waited on.
  file.fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
  if (file.fd >= 0) return true;
  problem = fifo && errno == ENXIO ? "cannot write " + path + ": it is a FIFO that nothing reads"
                                   : failed(path, errno);
  return false;
}

// The mode a new file gets from open(2) with 0666.
mode_t newFileMode() {
  // umask can tell the mask only by replacing it, so the second call puts it back; 022 gives 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool openTemporary(ReportFile& file, mode_t mode, std::string& problem) {
  // In the target's own directory, as rename cannot cross file systems; mkostemp fills in the X's
  // in `name` itself.
  std::string name = directoryOf(file.target) + "/." + nameOf(file.target) + ".XXXXXX";
  file.fd = mkostemp(name.data(), O_CLOEXEC);
  if (file.fd < 0) {
    problem = failed(file.path, errno);
    return false;
  }
  file.temporary = name;
  // mkostemp creates the file with mode 0600, whatever the report should have.
  fchmod(file.fd, mode);
  return true;
}

}  // namespace

bool openReportFile(const std::string& path, ReportFile& file, std::string& problem) {
  file = ReportFile{};
  file.path = path;
  file.target = path;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      problem = failed(path, errno);
      return false;
    }
    struct stat link {};
    if (lstat(path.c_str(), &link) == 0) {
      problem = "cannot write " + path + ": it is a symbolic link to nothing";
      return false;
    }
    return openTemporary(file, newFileMode(), problem);
  }
  if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
    return openDirectly(path, S_ISFIFO(status.st_mode), file, problem);
  }
  if (!S_ISREG(status.st_mode)) {
    problem = "cannot write " + path + ": it is " + kindOf(status.st_mode);
    return false;
  }
  // rename asks for write permission on the directory only, so without this check a read-only file
  // would be replaced.
  if (access(path.c_str(), W_OK) != 0) {
    problem = failed(path, errno);
    return false;
  }
  char resolved[PATH_MAX];
  // Through a symbolic link, the file it points to is replaced and the link stays.
  if (realpath(path.c_str(), resolved) != nullptr) file.target = resolved;
  return openTemporary(file, status.st_mode & 07777, problem);
}

bool finishReportFile(ReportFile& file, const std::string& text, std::string& problem) {
  int error = writeAll(file.fd, text);
  // On disk before the rename, so that a crash does not leave the target's name on unwritten data.
  if (error == 0 && !file.temporary.empty() && fsync(file.fd) != 0) error = errno;
  if (close(file.fd) != 0 && error == 0 && errno != EINTR) error = errno;
  file.fd = -1;
  if (error == 0 && !file.temporary.empty() && rename(file.temporary.c_str(), file.target.c_str()) != 0) {
    error = errno;
  }
  if (error == 0) {
    // The name is gone after the rename; cleared, a later abandonReportFile has nothing to unlink.
    file.temporary.clear();
    return true;
  }
  abandonReportFile(file);
  problem = failed(file.path, error);
  return false;
}

void abandonReportFile(ReportFile& file) {
  if (file.fd >= 0) close(file.fd);
  file.fd = -1;
  if (!file.temporary.empty()) unlink(file.temporary.c_str());
  file.temporary.clear();
}

}  // namespace upecho::check
