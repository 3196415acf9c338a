// What the behaviour tests of the servers share: the table of the programs
// (echo_uring among them, in each of its modes, where the build has it), a fixture that runs one of
// them and fails the test if it has died by the end, a connected client, and
// the texts the servers announce.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "checks.h"
#include "net.h"
#include "process.h"

namespace upecho::test {

struct ServerProgram {
  std::string name;  // for test names
  std::string path;
  // How many clients the test of simultaneous clients holds at once: all that
  // echo_poll serves, and beyond that for echo_epoll.
  int clientsAtOnce = 0;
  // Its options, before the address and port.
  std::vector<std::string> arguments = {};
  // False for several workers: lines of connections served by different
  // workers interleave as the workers run; each connection's keep their order.
  bool ordersLinesAcrossConnections = true;
  // True for several workers: they share one table of descriptors, so a
  // descriptor one frees to turn a client away can be taken for a moment by
  // another's accept, and that client is then refused once more.
  bool refusesAClientMoreThanOnce = false;
};

ServerProgram pollServer();
ServerProgram epollServer();
ServerProgram uringServer();
// echo_uring in each way of running completions that its set-up tries: the
// first the kernel takes (DEFER_TASKRUN on a recent one), COOP_TASKRUN alone,
// and no flag; with a handful of receive buffers in each; with a handful
// of submission entries; and with two workers. Empty where the build has no
// echo_uring.
std::vector<ServerProgram> uringServers();
// echo_poll, echo_epoll and uringServers().
std::vector<ServerProgram> allServers();
void PrintTo(const ServerProgram& program, std::ostream* out);

inline const std::string kBanner = "waiting for client...\n";
std::string peerAnnouncement(uint16_t clientPort);  // "received from 127.0.0.1:<port>\n"
std::string closeAnnouncement(int fd);              // "client[sockfd:<fd>] closed connected\n"

// The lines of the server's standard output that are neither the banner nor an
// announcement: the copies of echoed chunks (meaningful for data without newlines).
std::vector<std::string> copiedChunks(const std::string& standardOutput);

// A client connected to 127.0.0.1:port, closed when it goes out of scope.
class Client {
 public:
  explicit Client(uint16_t serverPort);
  ~Client();
  Client(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client& operator=(Client&& other) noexcept;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }  // the client's own port, as the server announces it
  void close();
  void reset();  // close with a reset instead of end of stream

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends `request` and checks that exactly its upper-cased form comes back.
testing::AssertionResult echoes(const Client& client, const std::string& request);

// One running server and what tests do with it.
class ServerRunner {
 protected:
  void startServerFor(const ServerProgram& program, const ServerOptions& options);
  void startServerFor(const ServerProgram& program, const ProcessOptions& options);
  // A server that has ended (by a signal or an exit) fails the test.
  void expectStillRunning();

  Process& server() { return *server_.process; }
  uint16_t port() const { return server_.port; }
  // The descriptor the server's first client gets: the lowest it had free
  // once it first slept waiting for clients, from /proc (accept takes the
  // lowest free number).
  int firstClientFd() const { return firstClientFd_; }
  // The descriptor with which the server holds `client`'s connection, from
  // /proc (-1 if it holds none): the number its close announcement names.
  int serverFdOf(const Client& client) const;

  // Connects and waits until the server has announced this client.
  Client connectAnnounced();
  // Closes the client and waits until the server has announced the close of
  // the descriptor it held the connection with.
  void closeAnnounced(Client& client);
  // The same, for a descriptor the test already knows.
  void closeAnnounced(Client& client, int serverFd);
  // A line of the server's standard output as it arrives: on a terminal a
  // newline shows as "\r\n".
  std::string asShown(std::string line) const;

 private:
  ServerProgram program_;
  Server server_;
  int firstClientFd_ = -1;
  bool onTerminal_ = false;
};

// A fixture's parameter: a program alone, or a program and a case. How the
// server is started is a column of the case: its `process` member
// (ProcessOptions), or a third column of ProcessOptions for cases that are
// run both ways.
template <typename... Columns>
using ProgramAnd = std::tuple<ServerProgram, Columns...>;

inline const ServerProgram& programOf(const ServerProgram& param) { return param; }
template <typename... Columns>
const ServerProgram& programOf(const std::tuple<ServerProgram, Columns...>& param) {
  return std::get<0>(param);
}

template <typename Case, typename = void>
struct HasProcessOptions : std::false_type {};
template <typename Case>
struct HasProcessOptions<Case, std::void_t<decltype(std::declval<const Case&>().process)>> : std::true_type {};

inline ProcessOptions processOptionsOf(const ServerProgram&) { return {}; }
template <typename Case>
ProcessOptions processOptionsOf(const std::tuple<ServerProgram, Case>& param) {
  if constexpr (HasProcessOptions<Case>::value) {
    return std::get<1>(param).process;
  } else {
    return {};
  }
}
template <typename Case>
ProcessOptions processOptionsOf(const std::tuple<ServerProgram, Case, ProcessOptions>& param) {
  return std::get<2>(param);
}

// A fixture whose parameter is a program, or a program and a case: SetUp
// starts the program as the case says, TearDown checks it still runs.
// Test names come from caseName<Param> (echo_poll_ZeroBytes, say).
template <typename Param>
class ServerTestOf : public testing::TestWithParam<Param>, protected ServerRunner {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.process = processOptionsOf(this->GetParam());
    startServerFor(programOf(this->GetParam()), options);
  }
  void TearDown() override { expectStillRunning(); }
  const ServerProgram& program() const { return programOf(this->GetParam()); }
};

using ServerTest = ServerTestOf<ServerProgram>;

}  // namespace upecho::test
