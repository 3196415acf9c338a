/*
 * Runs a server program as a separate process and observes it from outside: through a client
 * socket, its standard output and error, and /proc. ServerRunner first starts the program and
 * waits until it sleeps; only then do the descriptor and announcement helpers have a process to
 * ask. Opening or closing a client through it pairs the socket operation with a wait for the
 * matching line of output, so a test goes on only once the server has caught up. Client owns its
 * socket, and moving it hands that ownership on.
 */
#include "server_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>

#include "proc_watch.h"

namespace upecho::test {

ServerProgram pollServer() { return {"echo_poll", echoPollPath(), 1023}; }
ServerProgram epollServer() { return {"echo_epoll", echoEpollPath(), 1100}; }
ServerProgram uringServer() { return {"echo_uring", echoUringPath(), 1100}; }

std::vector<ServerProgram> uringServers() {
#ifdef UPECHO_ECHO_URING_COOP_PATH
  // The last entry runs the same binary as uringServer(), told apart by its arguments; its closing
  // false and true set ordersLinesAcrossConnections and refusesAClientMoreThanOnce.
  return {uringServer(),
          {"echo_uring_coop", UPECHO_ECHO_URING_COOP_PATH, 1100},
          {"echo_uring_plain", UPECHO_ECHO_URING_PLAIN_PATH, 1100},
          {"echo_uring_few_buffers", UPECHO_ECHO_URING_FEW_BUFFERS_PATH, 1100},
          {"echo_uring_few_buffers_coop", UPECHO_ECHO_URING_FEW_BUFFERS_COOP_PATH, 1100},
          {"echo_uring_few_buffers_plain", UPECHO_ECHO_URING_FEW_BUFFERS_PLAIN_PATH, 1100},
          {"echo_uring_few_entries", UPECHO_ECHO_URING_FEW_ENTRIES_PATH, 1100},
          {"echo_uring_workers_2", echoUringPath(), 1100, {"--workers", "2"}, false, true}};
#else
  return {};
#endif
}

std::vector<ServerProgram> allServers() {
  std::vector<ServerProgram> servers = {pollServer(), epollServer()};
  for (const ServerProgram& uring : uringServers()) servers.push_back(uring);
  return servers;
}

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const ServerProgram& program, std::ostream* out) { *out << program.name; }

std::string peerAnnouncement(uint16_t clientPort) {
  return "received from 127.0.0.1:" + std::to_string(clientPort) + "\n";
}

std::string closeAnnouncement(int fd) {
  return "client[sockfd:" + std::to_string(fd) + "] closed connected\n";
}

std::vector<std::string> copiedChunks(const std::string& standardOutput) {
  std::vector<std::string> chunks;
  std::istringstream lines(standardOutput);
  std::string line;
  while (std::getline(lines, line)) {
    // getline drops the newline that kBanner ends with, so it is put back for the comparison.
    if (line + "\n" == kBanner) continue;
    if (line.rfind("received from ", 0) == 0) continue;
    if (line.rfind("client[sockfd:", 0) == 0) continue;
    chunks.push_back(line);
  }
  return chunks;
}

Client::Client(uint16_t serverPort) : fd_(connectLoopback(serverPort)) {
  if (fd_ >= 0) port_ = localPort(fd_);
}

Client::~Client() { close(); }

// The source is left with -1, so its destructor closes nothing.
Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

Client& Client::operator=(Client&& other) noexcept {
  // Without this check a move onto itself would close the descriptor and keep -1.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

void Client::close() {
  // The qualified name reaches the system call; plain close would name this member. Setting -1
  // afterwards makes a second close, or the destructor's, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::reset() {
  if (fd_ >= 0) resetConnection(fd_);
  fd_ = -1;
}

testing::AssertionResult echoes(const Client& client, const std::string& request) {
  if (!client.connected()) return testing::AssertionFailure() << "the client is not connected";
  if (!sendAll(client.fd(), request)) {
    return testing::AssertionFailure() << "sending failed: " << std::strerror(errno);
  }
  std::string expected = upper(request);
  std::string reply = receiveExactly(client.fd(), expected.size());
  if (reply != expected) {
    return testing::AssertionFailure() << "sent \"" << request << "\", got back \"" << reply << "\"";
  }
  return testing::AssertionSuccess();
}

void ServerRunner::startServerFor(const ServerProgram& program, const ServerOptions& options) {
  program_ = program;
  onTerminal_ = options.process.onTerminal;
  ServerOptions withArguments = options;
  // The program's own arguments go ahead of the case's, so "--workers 2" precedes whatever the
  // test adds.
  withArguments.arguments.insert(withArguments.arguments.begin(), program.arguments.begin(),
                                 program.arguments.end());
  server_ = startServer(program.path, withArguments);
  // A failed ASSERT only returns from this function, so a caller that goes on may find no process.
  ASSERT_NE(server_.process, nullptr) << program.name << " did not get ready";
  // What a server opens after its banner (an epoll instance, say) is open
  // once it sleeps waiting for its first client.
  ASSERT_TRUE(eventually([&] { return server_.process->state() == 'S'; }))
      << program.name << " never waits for clients (state " << server_.process->state() << ")";
  // Read before any client connects, since a connection would take the very number looked for.
  firstClientFd_ = harness::lowestFreeDescriptor(server_.process->pid());
  ASSERT_GE(firstClientFd_, 0) << "cannot read the descriptors of " << program.name << " from /proc";
}

void ServerRunner::startServerFor(const ServerProgram& program, const ProcessOptions& options) {
  ServerOptions serverOptions;
  serverOptions.process = options;
  startServerFor(program, serverOptions);
}

std::string ServerRunner::asShown(std::string line) const {
  // Inserted before the final newline: "ab\n" has size 3, so "\r" goes in at index 2 and gives
  // "ab\r\n".
  if (onTerminal_ && !line.empty() && line.back() == '\n') line.insert(line.size() - 1, "\r");
  return line;
}

int ServerRunner::serverFdOf(const Client& client) const {
  if (server_.process == nullptr || !client.connected()) return -1;
  return harness::connectionDescriptor(server_.process->pid(), server_.port, client.port());
}

void ServerRunner::expectStillRunning() {
  // With no process the start has already failed the test, so nothing is added here.
  if (server_.process == nullptr || server_.process->running()) return;
  std::optional<ExitStatus> status = server_.process->waitForExit(milliseconds(0));
  ADD_FAILURE() << program_.name << " has ended (" << (status ? describe(*status) : "?")
                << "); standard error: " << server_.process->stderrText();
}

Client ServerRunner::connectAnnounced() {
  // Counted, not just found: a port or descriptor number may come round again.
  std::size_t before = countOf(server().stdoutText(), "received from ");
  Client client(port());
  EXPECT_TRUE(client.connected()) << "cannot connect: " << std::strerror(errno);
  if (client.connected()) {
    std::string announcement = asShown(peerAnnouncement(client.port()));
    const bool announced = eventually([&] { return countOf(server().stdoutText(), "received from ") > before; });
    EXPECT_TRUE(announced) << "the server has not announced the client on port " << client.port();
    // Read afresh, as the output has grown since the count. The newest announcement is this
    // client's only if no other connects meanwhile.
    std::string output = server().stdoutText();
    if (announced) {
      EXPECT_EQ(output.substr(output.rfind("received from "), announcement.size()), announcement)
          << "the newest announcement is not of this client";
    }
  }
  return client;
}

void ServerRunner::closeAnnounced(Client& client) {
  // Looked up while the client is still open: once closed it has no connection to find, and the
  // result would be -1.
  const int serverFd = serverFdOf(client);
  EXPECT_GE(serverFd, 0) << "the server holds no connection from port " << client.port();
  closeAnnounced(client, serverFd);
}

void ServerRunner::closeAnnounced(Client& client, int serverFd) {
  std::string announcement = asShown(closeAnnouncement(serverFd));
  // Descriptor numbers are reused, so the same line may already be there: after one earlier close
  // of descriptor 5, the count is 1 and the wait is for 2.
  std::size_t before = countOf(server().stdoutText(), announcement);
  client.close();
  EXPECT_TRUE(eventually([&] { return countOf(server().stdoutText(), announcement) > before; }))
      << "the server has not announced the close of descriptor " << serverFd;
}

}  // namespace upecho::test
