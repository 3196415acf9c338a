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
#include <cerrno>
#include <iostream>
#include <string>

#include "endpoint.h"
#include "output.h"
#include "standard_streams.h"

namespace {

using client::endReplyLine;
using client::failWith;
using client::writeOut;
using client::writeReplyPiece;

constexpr size_t kReplyBufferSize = 1024;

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

void sendMessage(int connection, const std::string& message) {
  size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL: a server that has gone away must give us an error to
    // report, not a SIGPIPE that kills us silently.
    const ssize_t result =
        send(connection, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) failWith("[error] error in send()");
    sent += static_cast<size_t>(result);
  }
}

// A reply cut short stands on a line of its own, so that the error (and the
// shell prompt after it) does not run on after the server's bytes.
[[noreturn]] void failInReply(bool replyLineOpen, const std::string& message) {
  if (replyLineOpen) endReplyLine();
  failWith(message);
}

// The server answers with exactly as many bytes as the line had, but in as
// many pieces as its reads made of it; the whole answer goes on one reply
// line. Never asking for more than is still due keeps each reply with its line.
void printReply(int connection, size_t replyLength) {
  char buffer[kReplyBufferSize];
  size_t received = 0;
  while (received < replyLength) {
    const size_t wanted = std::min(sizeof buffer, replyLength - received);
    const ssize_t result = recv(connection, buffer, wanted, 0);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) failInReply(received > 0, "[error] erro in recv()");
    if (result == 0) failInReply(received > 0, "[error] server closed the connection");
    if (received == 0) writeOut("received a message from server.--->:");
    // By length: zero bytes are part of the reply, and a full buffer has no end mark.
    writeReplyPiece(buffer, static_cast<size_t>(result));
    received += static_cast<size_t>(result);
  }
  endReplyLine();
}

// Returns when standard input ends; the prompt line is then still open.
void runDialogue(int connection) {
  for (;;) {
    writeOut("input here:");
    std::string message;
    if (!std::getline(std::cin, message)) return;
    // An empty send would get no answer, and waiting for one would hang.
    if (message.empty()) continue;
    sendMessage(connection, message);
    writeOut("sended the message.\n");
    printReply(connection, message.size());
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before the socket exists, so that it cannot become our input or output.
  upecho::reopenClosedStandardStreams();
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
