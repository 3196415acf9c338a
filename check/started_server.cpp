/*
 * Starts a command as a child process, keeps what it writes in two files of a fresh temporary
 * directory, takes measurements over its processes and finally stops them. spawnServer fills in
 * the StartedServer on which the later calls work. The command's end is recorded either by reap or
 * by stopServer, and both set `ended` together with `waitStatus`. The measuring calls share one
 * listing, runningProcesses, which also extends `watched`. An excerpt of the output has to be
 * taken before removeOutput, which deletes the files and clears their paths.
 */
#include "started_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "child_start.h"
#include "clock.h"
#include "proc_watch.h"
#include "process_tree.h"
#include "report.h"

namespace upecho::check {
namespace {

// Given twice by stopServer: once for stopping the processes, once more for finishing the output.
constexpr harness::Nanos kStopGrace = 2 * harness::kNanosPerSecond;
// Output of up to 600 bytes is shown whole; beyond that the first 600 and at most the last 200,
// counted before escaping.
constexpr std::size_t kExcerptLimit = 600;
constexpr std::size_t kExcerptTail = 200;

// With WNOHANG, waitpid returns 0 while the command still runs, so nothing changes. Once it has
// been reaped the pid may be given to another process, hence the early return on `ended`.
void reap(StartedServer& server, int options) {
  if (server.ended || server.pid <= 0) return;
  pid_t reaped;
  while ((reaped = waitpid(server.pid, &server.waitStatus, options)) < 0 && errno == EINTR) {
  }
  if (reaped == server.pid) server.ended = true;
}

// At most `limit` bytes of the file from `offset`; its whole size in `size`.
std::string filePart(const std::string& path, off_t offset, std::size_t limit, off_t& size) {
  // A file that cannot be opened gives an empty text and size 0, the same as an empty file.
  size = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat status {};
  if (fstat(fd, &status) == 0) size = status.st_size;
  std::string text(limit, '\0');
  std::size_t got = 0;
  // One pread may bring fewer bytes than asked for, so it goes on to the limit, the end of the
  // file or an error; what was read before an error is kept.
  while (got < limit) {
    const ssize_t count = pread(fd, text.data() + got, limit - got, offset + static_cast<off_t>(got));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  close(fd);
  text.resize(got);
  return text;
}

// Shown as the servers show peer bytes on a terminal, so that a server's
// output cannot drive ours; without its closing newlines.
std::string shown(const std::string& text) {
  std::string visible = visibleText(text);
  while (!visible.empty() && visible.back() == '\n') visible.pop_back();
  return visible;
}

// A negative entry is an open that failed, so this also serves when only one of the two files
// could be made.
void closeIfOpen(const int (&fds)[2]) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// Where mktemp(1) and the rest of the system put temporary files: TMPDIR if
// it is set, /tmp otherwise.
std::string temporaryDirectory() {
  const char* chosen = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as not set.
  return chosen != nullptr && chosen[0] != '\0' ? chosen : "/tmp";
}

}  // namespace

bool spawnServer(StartedServer& server, std::string& problem) {
  // mkdtemp replaces the six X in place, so the path must be a writable string, and it holds the
  // real name afterwards.
  std::string directory = temporaryDirectory() + "/echo_check.XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) {
    problem = "cannot make a directory for the server's output in " + temporaryDirectory() + ": " +
              std::strerror(errno);
    return false;
  }
  server.stdoutPath = directory + "/stdout";
  server.stderrPath = directory + "/stderr";
  // Through pipes that a thread of ours empties into the files, up to their cap.
  const int files[2] = {open(server.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                        open(server.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (files[0] < 0 || files[1] < 0) {
    // The message is built before the clean-up, whose own calls may change errno.
    problem = std::string("cannot make the files for the server's output: ") + std::strerror(errno);
    closeIfOpen(files);
    removeOutput(server);
    return false;
  }
  harness::ChildPlan plan;
  plan.argv = server.command;
  plan.searchPath = true;
  plan.streams[0].to = harness::StreamTo::Null;
  // A group of its own: the stop reaches a server that a wrapper script started.
  plan.ownProcessGroup = true;
  harness::StartedChild child;
  if (!harness::startChildOrNone(plan, child, problem)) {
    closeIfOpen(files);
    // Nothing ran, so nothing is there to read: no folder left behind.
    removeOutput(server);
    return false;
  }
  server.pid = child.pid;
  // On the heap, so the address handed to startKeeping stays the same if the StartedServer is
  // moved.
  server.output = std::make_unique<harness::KeptOutput>();
  const int pipes[2] = {child.stdoutFd, child.stderrFd};
  harness::startKeeping(*server.output, pipes, files);
  return true;
}

// The directory is the stdout path cut at its last slash: "/tmp/echo_check.Ab12Cd/stdout" gives
// "/tmp/echo_check.Ab12Cd". rmdir takes only an empty directory, so the files go first. Cleared
// paths make a second call do nothing.
void removeOutput(StartedServer& server) {
  if (server.stdoutPath.empty()) return;
  unlink(server.stdoutPath.c_str());
  unlink(server.stderrPath.c_str());
  rmdir(server.stdoutPath.substr(0, server.stdoutPath.rfind('/')).c_str());
  server.stdoutPath.clear();
  server.stderrPath.clear();
}

bool serverEnded(StartedServer& server) {
  reap(server, WNOHANG);
  return server.ended;
}

bool awaitServerEnd(StartedServer& server, harness::Nanos patience) {
  // The server is looked at before the clock, so even a patience of zero gets one look. The wait
  // can overrun by about one 20 ms pause.
  const harness::Nanos deadline = harness::monotonicNow() + patience;
  while (!serverEnded(server) && harness::monotonicNow() < deadline) usleep(20 * 1000);
  return server.ended;
}

std::string endingText(const StartedServer& server) {
  // Before the end is recorded, `waitStatus` is still 0, which would read as a clean exit.
  return server.ended ? harness::describe(harness::exitStatusOf(server.waitStatus)) : "still running";
}

std::string endedText(const StartedServer& server) {
  const std::string ending = endingText(server);
  // rfind from position 0 tests only the beginning: "killed by signal 11" gets "was ", "exited
  // with status 1" stays as it is.
  return (ending.rfind("killed", 0) == 0 ? "was " : "") + ending;
}

std::string outputExcerpt(const StartedServer& server) {
  std::string which = "standard error";
  std::string path = server.stderrPath;
  off_t size = 0;
  std::string head = filePart(path, 0, kExcerptLimit, size);
  if (head.empty()) {
    which = "standard output";
    path = server.stdoutPath;
    head = filePart(path, 0, kExcerptLimit, size);
  }
  if (head.empty()) return {};
  const auto limit = static_cast<off_t>(kExcerptLimit);
  if (size <= limit) return "its " + which + " said:\n" + shown(head);
  // Only the two ends are read, however much it wrote.
  off_t ignored = 0;
  // Starting no earlier than the limit keeps the tail from repeating the head: of 700 bytes it
  // takes the 100 from offset 600, of 5000 the 200 from offset 4800.
  const off_t tailFrom = std::max(limit, size - static_cast<off_t>(kExcerptTail));
  const std::string tail = filePart(path, tailFrom, kExcerptTail, ignored);
  return "its " + which + " said (" + std::to_string(size) + " bytes; the first " + std::to_string(kExcerptLimit) +
         " and the last " + std::to_string(tail.size()) + "):\n" + shown(head) + "\n...\n" + shown(tail);
}

long noteMemory(StartedServer& server) {
  const long kib = treeResidentKib(server);
  // A reading of -1 leaves the peak alone; the caller gets the present value, not the peak.
  server.residentPeakKib = std::max(server.residentPeakKib, kib);
  return kib;
}

std::string commandText(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& word : command) {
    if (!text.empty()) text += ' ';
    // An empty word is quoted too, or it would vanish from the line.
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789_-./=:,+@%") == std::string::npos;
    if (plain) {
      text += word;
      continue;
    }
    text += '\'';
    // Nothing can be escaped inside single quotes, so a quote closes them, adds \' and opens them
    // again: it's becomes 'it'\''s'.
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

std::vector<pid_t> runningProcesses(StartedServer& server) {
  std::vector<pid_t> running;
  if (!serverEnded(server)) running.push_back(server.pid);
  // Searched from echo_check, not from the command: a process whose parent has ended is handed to
  // echo_check, and would be missed below the command.
  for (pid_t pid : harness::descendantsOf(getpid())) {
    const char state = harness::processState(pid);
    if (pid != server.pid && state != 'Z' && state != '?') running.push_back(pid);
  }
  for (pid_t pid : running) {
    // Each pid is noted once, in the order first seen.
    if (std::find(server.watched.begin(), server.watched.end(), pid) == server.watched.end()) {
      server.watched.push_back(pid);
    }
  }
  return running;
}

std::vector<pid_t> zombieProcesses(StartedServer& server) {
  std::vector<pid_t> zombies;
  for (pid_t pid : harness::descendantsOf(getpid())) {
    // The command's own, if it has ended, is ours to reap.
    if (pid != server.pid && harness::processState(pid) == 'Z') zombies.push_back(pid);
  }
  return zombies;
}

namespace {

// One negative reading makes the whole sum -1, because a partial sum would pass for a real drop:
// 1200 and 300 give 1500, but 1200 and -1 give -1. With nothing running the result is also -1, not
// 0.
template <typename Reading>
auto treeSum(StartedServer& server, Reading reading) -> decltype(reading(pid_t{})) {
  const std::vector<pid_t> running = runningProcesses(server);
  if (running.empty()) return -1;
  decltype(reading(pid_t{})) sum = 0;
  for (pid_t pid : running) {
    const auto value = reading(pid);
    if (value < 0) return -1;
    sum += value;
  }
  return sum;
}

}  // namespace

long treeCpuTicks(StartedServer& server) { return treeSum(server, harness::cpuTicks); }
int treeDescriptorCount(StartedServer& server) { return treeSum(server, harness::openDescriptorCount); }
long treeResidentKib(StartedServer& server) { return treeSum(server, harness::residentKib); }

void stopServer(StartedServer& server) {
  if (server.pid <= 0 || server.stopped >= 0) return;
  // Called for its effects: it reaps a command that has already ended, which decides the pid
  // passed next, and brings `watched` up to date.
  runningProcesses(server);  // the last look at who was there
  const harness::TreeStop stop = harness::stopProcessTree(server.ended ? -1 : server.pid, kStopGrace);
  // The stop has then used up the command's wait status, so it is copied here for endingText.
  if (stop.leaderReaped) {
    server.ended = true;
    server.waitStatus = stop.leaderStatus;
  }
  server.stopped = stop.stopped;
  // Its writers gone, the pipes end at once; a process beyond the tree
  // that still holds one is not waited for long.
  if (server.output) harness::finishKeeping(*server.output, kStopGrace);
}

}  // namespace upecho::check
