// Running the client as a user would, and the transcript it should write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace upecho::test {

struct ClientRun {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Starts the client with `args`, types all of `input`, ends its input and
// waits for it to end (fails the test if it does not, within kPatience).
ClientRun runClient(const std::vector<std::string>& args, const std::string& input,
                    const ProcessOptions& options = {});

// The command line naming 127.0.0.1 and `port`.
std::vector<std::string> endpointArgs(uint16_t port);

// Replaces every "{port}" in `text` by the port number.
std::string withPort(std::string text, uint16_t port);

// The client's lines, byte for byte.
inline const std::string kAskForEndpoint = "please input ip and port:";
inline const std::string kPrompt = "input here:";
// The prompt that met the end of input, ended by the client's newline.
inline const std::string kEndOfInput = kPrompt + "\n";
inline std::string banner(const std::string& address, const std::string& port) {
  return "connected to the server[" + address + ":" + port + "]\n";
}
// One prompt, its line sent and the server's reply printed.
inline std::string exchange(const std::string& reply) {
  return kPrompt + "sended the message.\n" + "received a message from server.--->:" + reply + "\n";
}

// Everything that arrives on `connection` until the client ends its side
// (at most kPatience).
std::string receiveUntilEnd(int connection);

// A server that is not ours: listens on 127.0.0.1, on a port the system
// picks, and hands the first connection to `serve` in a thread of its own.
// The connection is closed after `serve` returns.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int connection)> serve);
  ~ScriptedPeer();  // waits for the thread
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace upecho::test
