// Benchmark peer: the upper-case echo on Boost.Asio, written the way an Asio
// user would: a session per connection with its own 64 KiB buffer,
// async_read_some, then async_write of the whole reply before the next read.
// Copies are gathered and written by one posted handler, so a batch of
// completions costs one write to standard output.
//
//   asio_echo [--workers N] ADDRESS PORT
//
// One io_context run by one thread; with --workers N, N of them, each run by
// its own thread with its own acceptor on the port (SO_REUSEPORT, so that the
// kernel spreads the connections), the way Asio scales across cores without
// locks: nothing is shared between workers but standard output, which each
// writes whole batches of whole lines to.
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer_common.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kBufferSize = 64 * 1024;

void writeAll(const char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(STDOUT_FILENO, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

class StandardOutputCopy {
 public:
  explicit StandardOutputCopy(asio::io_context& io) : io_(io) {}

  void copyChunk(const char* bytes, std::size_t length) {
    pending_.append(bytes, length);
    pending_.push_back('\n');
    if (pending_.size() >= kBufferSize) flush();
    if (flushPosted_ || pending_.empty()) return;
    flushPosted_ = true;
    asio::post(io_, [this] {
      flushPosted_ = false;
      flush();
    });
  }

  void announce(const std::string& line) {
    flush();
    writeAll(line.data(), line.size());
  }

  void flush() {
    writeAll(pending_.data(), pending_.size());
    pending_.clear();
  }

 private:
  asio::io_context& io_;
  std::string pending_;
  bool flushPosted_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, StandardOutputCopy& copy) : socket_(std::move(socket)), copy_(copy) {}

  void start() { readChunk(); }

 private:
  void readChunk() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buffer_), [this, self](boost::system::error_code error, std::size_t length) {
      if (error) {
        close();
        return;
      }
      peer::upperCase(buffer_.data(), length);
      copy_.copyChunk(buffer_.data(), length);
      asio::async_write(socket_, asio::buffer(buffer_.data(), length),
                        [this, self](boost::system::error_code writeError, std::size_t) {
                          if (writeError) {
                            close();
                            return;
                          }
                          readChunk();
                        });
    });
  }

  void close() {
    int fd = socket_.native_handle();
    boost::system::error_code ignored;
    socket_.close(ignored);
    copy_.announce("client[sockfd:" + std::to_string(fd) + "] closed connected\n");
  }

  tcp::socket socket_;
  StandardOutputCopy& copy_;
  std::array<char, kBufferSize> buffer_;
};

void acceptNext(tcp::acceptor& acceptor, StandardOutputCopy& copy) {
  acceptor.async_accept([&acceptor, &copy](boost::system::error_code error, tcp::socket socket) {
    if (error) {
      std::fprintf(stderr, "accept error: %s\n", error.message().c_str());
    } else {
      boost::system::error_code ignored;
      tcp::endpoint peerEndpoint = socket.remote_endpoint(ignored);
      copy.announce("received from " + peerEndpoint.address().to_string() + ":" +
                    std::to_string(peerEndpoint.port()) + "\n");
      std::make_shared<Session>(std::move(socket), copy)->start();
    }
    acceptNext(acceptor, copy);
  });
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

struct Worker {
  asio::io_context io{1};
  StandardOutputCopy copy{io};
  tcp::acceptor acceptor{io};
};

bool listenOn(Worker& worker, const tcp::endpoint& endpoint, bool shared) {
  boost::system::error_code error;
  worker.acceptor.open(endpoint.protocol(), error);
  if (!error && shared) worker.acceptor.set_option(ReusePort(true), error);
  if (!error) worker.acceptor.bind(endpoint, error);
  if (!error) worker.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fprintf(stderr, "listen error: %s\n", error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  sockaddr_in address{};
  int count = 1;
  if (!peer::parseWorkerArguments(argc, argv, count, address)) return 1;
  tcp::endpoint endpoint(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < count; ++i) {
    workers.push_back(std::make_unique<Worker>());
    if (!listenOn(*workers.back(), endpoint, count > 1)) return 1;
  }
  workers.front()->copy.announce("waiting for client...\n");
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    acceptNext(worker->acceptor, worker->copy);
    if (worker != workers.front()) threads.emplace_back([&io = worker->io] { io.run(); });
  }
  workers.front()->io.run();
  for (auto& thread : threads) thread.join();
  return 0;
}
