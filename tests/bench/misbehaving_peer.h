// A stand-in server for the tests of the load tools: an upper-casing echo on
// 127.0.0.1 that can be told to get one thing wrong, so the tests show that
// the tools notice. It runs on a thread of the test process.
#pragma once

#include <cstdint>
#include <thread>

namespace upecho::test {

enum class Fault {
  kNone,               // a correct server
  kNoUpperCase,        // echoes the bytes unchanged
  kExtraByte,          // adds a byte to its third reply on each connection
  kClosesEarly,        // closes each connection at its second chunk, unanswered
  kDropsLastByte,      // leaves out the last byte of its first reply on each connection
  kKeepsConnections,   // echoes right and ends the stream, but never closes the descriptor
  // Once a client has stopped reading and the reply cannot go out (the
  // connection is parked), the first byte still held back...
  kLosesParkedByte,    // ...is left out, once per connection
  kCorruptsParkedByte, // ...has its bits flipped, once per connection
};

class MisbehavingPeer {
 public:
  explicit MisbehavingPeer(Fault fault);
  ~MisbehavingPeer();  // stops the thread and closes every socket
  MisbehavingPeer(const MisbehavingPeer&) = delete;
  MisbehavingPeer& operator=(const MisbehavingPeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void serve();

  Fault fault_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace upecho::test
