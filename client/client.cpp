// The interactive line client: connects to an upper-case echo server, then
// sends it each line the user types and prints the reply.
//
// Usage: client ADDRESS PORT
// With any other number of arguments the address and port are asked for and
// read from standard input.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include "endpoint.h"
#include "exchange.h"
#include "output.h"
#include "standard_streams.h"

namespace {

using client::failWith;
using client::writeOut;

bool checkArg(int argc) {
  if (argc == 3) return true;
  std::cerr << "please input ip and port:";
  return false;
}

// Words, not lines, so the address and port may be typed on one line or two.
// A word that never comes stays empty and is refused by the endpoint check.
void readEndpointTexts(std::string& addressText, std::string& portText) {
  std::cin >> addressText >> portText;
}

sockaddr_in checkedEndpoint(const std::string& addressText, const std::string& portText) {
  sockaddr_in address{};
  std::string problem;
  if (!upecho::parseEndpoint(addressText.c_str(), portText.c_str(), address, problem)) {
    failWith("[error] " + problem);
  }
  return address;
}

int connectToServer(const sockaddr_in& address) {
  const int connection = socket(AF_INET, SOCK_STREAM, 0);
  if (connection < 0) failWith("[error]error in creating socket");
  if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    failWith("[error] error in connect()");
  }
  return connection;
}

// The Enter that ended a typed port is not a message; text typed after the
// port on the same line is, and stays. With the endpoint on the command line
// this waits for the user's first line, and drops it if it is empty.
// At end of input the peek leaves the stream at its end, so the dialogue
// ends at its first prompt.
void dropNewlineAfterPort() {
  if (std::cin.peek() == '\n') std::cin.ignore();
}

void printBanner(const std::string& addressText, const std::string& portText) {
  writeOut("connected to the server[" + addressText + ":" + portText + "]\n");
}

// The line being sent. Grown with realloc, which moves the pages of a large
// block instead of copying them, so a long line never needs room for two
// copies of itself (a std::string would copy itself as it grows).
struct LineBuffer {
  char* bytes = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
};

void appendByte(LineBuffer& line, char byte) {
  if (line.length == line.capacity) {
    const std::size_t capacity = std::max<std::size_t>(2 * line.capacity, 4096);
    void* grown = std::realloc(line.bytes, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    line.bytes = static_cast<char*>(grown);
    line.capacity = capacity;
  }
  line.bytes[line.length++] = byte;
}

// As std::getline: false at end of input with nothing read, and a last line
// without newline still counts. Once the stream has met its end (also in the
// look-ahead or the reading of the port) it is not read again: on a terminal
// that would wait for a second Ctrl-D.
bool readLine(LineBuffer& line) {
  line.length = 0;
  if (!std::cin.good()) return false;
  std::streambuf& input = *std::cin.rdbuf();
  for (;;) {
    const int next = input.sbumpc();
    if (next == std::char_traits<char>::eof()) {
      std::cin.setstate(std::ios::eofbit);
      return line.length > 0;
    }
    if (next == '\n') return true;
    appendByte(line, static_cast<char>(next));
  }
}

// Returns when standard input ends; the prompt line is then still open.
void runDialogue(int connection) {
  LineBuffer line;
  for (;;) {
    writeOut("input here:");
    if (!readLine(line)) break;
    // An empty send would get no answer, and waiting for one would hang.
    if (line.length == 0) continue;
    client::exchangeLine(connection, line.bytes, line.length);
  }
  std::free(line.bytes);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before the socket exists, so that it cannot become our input or output.
  upecho::reopenClosedStandardStreams();
  // Our own buffer for standard input, read a block at a time: a long line
  // would otherwise be read one stdio call per byte.
  std::ios::sync_with_stdio(false);
  std::string addressText;
  std::string portText;
  if (checkArg(argc)) {
    addressText = argv[1];
    portText = argv[2];
  } else {
    readEndpointTexts(addressText, portText);
  }
  const sockaddr_in serverAddress = checkedEndpoint(addressText, portText);
  const int connection = connectToServer(serverAddress);
  dropNewlineAfterPort();
  printBanner(addressText, portText);
  runDialogue(connection);
  close(connection);
  writeOut("\n");  // ends the open prompt line, so the shell starts on a fresh one
  return 0;
}
