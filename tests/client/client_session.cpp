/*
 * Runs the client program to its end and gathers its output, and plays a one-connection server on
 * loopback. The scripted peer listens before its thread starts, so its port is known and a client
 * can connect as soon as the constructor returns. The thread then accepts once, serves and closes
 * the connection, and the destructor waits for it.
 */
#include "client_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net.h"

namespace upecho::test {

ClientRun runClient(const std::vector<std::string>& args, const std::string& input,
                    const ProcessOptions& options) {
  Process client(clientPath(), args, options);
  if (!input.empty()) client.writeStdin(input);
  // The end of input must come before the wait: a client still at its prompt would not end.
  client.closeStdin();
  ClientRun run;
  const std::optional<ExitStatus> status = client.waitForExit();
  if (status) {
    run.status = *status;
  } else {
    // This failure does not return, so the output gathered so far still reaches the caller, with
    // the status left at its default.
    ADD_FAILURE() << "the client did not end; its output so far: " << client.stdoutText();
  }
  run.out = client.stdoutText();
  run.err = client.stderrText();
  return run;
}

std::vector<std::string> endpointArgs(uint16_t port) {
  return {"127.0.0.1", std::to_string(port)};
}

std::string receiveUntilEnd(int connection) { return receiveFor(connection, kPatience); }

std::string withPort(std::string text, uint16_t port) {
  const std::string placeholder = "{port}";
  const std::string number = std::to_string(port);
  // The search resumes after the inserted number: with 8000, "{port}:{port}" is replaced at 0,
  // searched again from 4 and replaced at 5.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + number.size())) {
    text.replace(at, placeholder.size(), number);
  }
  return text;
}

namespace {

int listenOnLoopback(uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system picks a free one: nothing to race for
  if (listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    if (listener >= 0) close(listener);
    return -1;
  }
  port = localPort(listener);
  return listener;
}

// Waits at most kPatience, so a client that never comes cannot hang the test.
int acceptWithDeadline(int listener) {
  pollfd ready{listener, POLLIN, 0};
  // A timeout (0) and an error (-1) both give up here.
  if (poll(&ready, 1, static_cast<int>(kPatience.count())) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::function<void(int connection)> serve) {
  listener_ = listenOnLoopback(port_);
  if (listener_ < 0) return;
  thread_ = std::thread([listener = listener_, serve = std::move(serve)] {
    const int connection = acceptWithDeadline(listener);
    if (connection < 0) return;
    serve(connection);
    close(connection);
  });
}

ScriptedPeer::~ScriptedPeer() {
  // Join first, as the thread may still be polling the listener. If listening failed, there is no
  // thread to join.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

}  // namespace upecho::test
