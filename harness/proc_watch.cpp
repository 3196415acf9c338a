#include "proc_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace upecho::harness {
namespace {

std::string procPath(pid_t pid, const std::string& entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Descriptor numbers in /proc/PID/fd, unsorted; false if it cannot be read.
bool listDescriptorNumbers(pid_t pid, std::vector<int>& numbers) {
  DIR* directory = opendir(procPath(pid, "fd").c_str());
  if (directory == nullptr) return false;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') numbers.push_back(std::atoi(entry->d_name));
  }
  closedir(directory);
  return true;
}

// Fields of /proc/PID/stat after the command name, which is in parentheses and
// may itself contain blanks and parentheses: the last ')' ends it.
std::vector<std::string> statFieldsAfterName(pid_t pid) {
  const std::string stat = statLine(pid);
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return {};
  std::istringstream rest(stat.substr(nameEnd + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// Port of an "ADDRESS:PORT" field of /proc/net/tcp (both in hexadecimal).
long portOfField(const std::string& field) {
  const std::size_t colon = field.find(':');
  return colon == std::string::npos ? -1 : std::strtol(field.c_str() + colon + 1, nullptr, 16);
}

constexpr char kListenState[] = "0A";
constexpr char kEstablishedState[] = "01";
constexpr char kCloseWaitState[] = "08";

// One row of /proc/net/tcp, the fields these looks need.
struct TcpRow {
  long localPort = -1;
  long peerPort = -1;
  std::string state;
  std::string inode;
};

// Every row of /proc/net/tcp (IPv4 sockets), in its order.
std::vector<TcpRow> tcpTable() {
  std::ifstream table("/proc/net/tcp");
  std::vector<TcpRow> rows;
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode) {
      rows.push_back({portOfField(local), portOfField(remote), state, inode});
    }
  }
  return rows;
}

// Inode of the socket whose local and remote ports are these (a remote port of
// -1: a listening socket); empty if none.
std::string socketInode(long localPort, long peerPort) {
  for (const TcpRow& row : tcpTable()) {
    if (row.localPort != localPort) continue;
    if (peerPort < 0 ? row.state == kListenState : row.peerPort == peerPort) return row.inode;
  }
  return {};
}

}  // namespace

int unclosedConnectionsOnPort(uint16_t port) {
  const std::vector<TcpRow> rows = tcpTable();
  return static_cast<int>(std::count_if(rows.begin(), rows.end(), [port](const TcpRow& row) {
    return row.localPort == port && (row.state == kEstablishedState || row.state == kCloseWaitState);
  }));
}

std::string statLine(pid_t pid) {
  const int fd = open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char bytes[1024];
  ssize_t count;
  while ((count = read(fd, bytes, sizeof bytes)) < 0 && errno == EINTR) {
  }
  close(fd);
  return count > 0 ? std::string(bytes, static_cast<std::size_t>(count)) : std::string();
}

int openDescriptorCount(pid_t pid) {
  std::vector<int> numbers;
  return listDescriptorNumbers(pid, numbers) ? static_cast<int>(numbers.size()) : -1;
}

std::vector<OpenDescriptor> openDescriptors(pid_t pid) {
  std::vector<int> numbers;
  if (!listDescriptorNumbers(pid, numbers)) return {};
  std::sort(numbers.begin(), numbers.end());
  std::vector<OpenDescriptor> descriptors;
  for (int fd : numbers) {
    std::string target = descriptorTarget(pid, fd);
    // Closed between the listing and the look.
    if (!target.empty()) descriptors.push_back({fd, std::move(target)});
  }
  return descriptors;
}

std::string descriptorTarget(pid_t pid, int fd) {
  char target[4096];
  const ssize_t length = readlink(procPath(pid, "fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return length <= 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

int lowestFreeDescriptor(pid_t pid) {
  std::vector<int> numbers;
  if (!listDescriptorNumbers(pid, numbers)) return -1;
  std::sort(numbers.begin(), numbers.end());
  int lowest = 0;
  for (int fd : numbers) {
    if (fd != lowest) break;
    ++lowest;
  }
  return lowest;
}

namespace {

// The descriptor of `pid` that points at socket `inode`; -1 if none.
int descriptorOfSocket(pid_t pid, const std::string& inode) {
  if (inode.empty() || inode == "0") return -1;
  const std::string wanted = "socket:[" + inode + "]";
  for (const OpenDescriptor& descriptor : openDescriptors(pid)) {
    if (descriptor.target == wanted) return descriptor.fd;
  }
  return -1;
}

}  // namespace

int connectionDescriptor(pid_t pid, uint16_t localPort, uint16_t peerPort) {
  return descriptorOfSocket(pid, socketInode(localPort, peerPort));
}

int listeningDescriptor(pid_t pid, uint16_t port) { return descriptorOfSocket(pid, socketInode(port, -1)); }

long residentKib(pid_t pid) {
  std::FILE* status = std::fopen(procPath(pid, "status").c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0 && std::sscanf(line + 6, "%ld", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

char processState(pid_t pid) {
  const std::vector<std::string> fields = statFieldsAfterName(pid);
  return fields.empty() ? '?' : fields[0][0];
}

long cpuTicks(pid_t pid) {
  // utime and stime are fields 14 and 15 of the line, 12th and 13th after the name.
  const std::vector<std::string> fields = statFieldsAfterName(pid);
  if (fields.size() < 13) return -1;
  return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

}  // namespace upecho::harness
