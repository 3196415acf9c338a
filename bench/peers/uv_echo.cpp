// Benchmark peer: the upper-case echo on one libuv loop, written the way a
// libuv user would: read callbacks into one 64 KiB buffer, uv_try_write first
// and a queued uv_write only for what the peer could not take at once (reading
// stops until it has gone). Copies are gathered and written once per loop
// iteration, just before the loop waits again.
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "peer_common.h"

namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kCopyCapacity = 64 * 1024;

uv_loop_t* loop = nullptr;
// One buffer serves every connection: onRead is done with the bytes, or has copied them, before it
// returns to the loop.
char readBuffer[kReadBufferSize];
char copyBuffer[kCopyCapacity];
std::size_t copyUsed = 0;

// request stays the first member: onWritten gets a pointer to it and casts that back to the whole
// struct.
struct PendingWrite {
  uv_write_t request;
  char* bytes;
};

void writeToStandardOutput(const char* bytes, std::size_t length) {
  uv_fs_t request;
  uv_buf_t buffer = uv_buf_init(const_cast<char*>(bytes), static_cast<unsigned>(length));
  // No callback: libuv writes the file synchronously, all of it.
  uv_fs_write(loop, &request, 1, &buffer, 1, -1, nullptr);
  uv_fs_req_cleanup(&request);
}

void flushCopies() {
  if (copyUsed == 0) return;
  writeToStandardOutput(copyBuffer, copyUsed);
  copyUsed = 0;
}

void copyChunk(const char* bytes, std::size_t length) {
  // The extra byte is the newline. A chunk of 65535 bytes just fits an empty buffer; a full read
  // of 65536 does not, so it is written directly, after the flush here has put the earlier copies
  // out.
  if (copyUsed + length + 1 > kCopyCapacity) flushCopies();
  if (length + 1 > kCopyCapacity) {
    writeToStandardOutput(bytes, length);
    writeToStandardOutput("\n", 1);
    return;
  }
  std::memcpy(copyBuffer + copyUsed, bytes, length);
  copyUsed += length;
  copyBuffer[copyUsed++] = '\n';
}

void announce(const char* line) {
  flushCopies();
  writeToStandardOutput(line, std::strlen(line));
}

// libuv still uses the handle after uv_close returns, so its memory is freed only in this
// callback.
void onClosed(uv_handle_t* handle) { std::free(handle); }

void closeConnection(uv_stream_t* stream) {
  uv_os_fd_t fd = -1;
  // Asked for before uv_close, which gives the descriptor up.
  uv_fileno(reinterpret_cast<uv_handle_t*>(stream), &fd);
  char line[64];
  std::snprintf(line, sizeof line, "client[sockfd:%d] closed connected\n", fd);
  announce(line);
  uv_close(reinterpret_cast<uv_handle_t*>(stream), onClosed);
}

void allocate(uv_handle_t*, std::size_t, uv_buf_t* buffer) {
  *buffer = uv_buf_init(readBuffer, kReadBufferSize);
}

void onRead(uv_stream_t* stream, ssize_t length, const uv_buf_t* buffer);

void onWritten(uv_write_t* request, int status) {
  PendingWrite* pending = reinterpret_cast<PendingWrite*>(request);
  uv_stream_t* stream = request->handle;
  std::free(pending->bytes);
  std::free(pending);
  if (status < 0) {
    // A write cut off by uv_close also ends up here with an error, and a handle must not be closed
    // a second time.
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(stream))) closeConnection(stream);
    return;
  }
  uv_read_start(stream, allocate, onRead);
}

void queueRest(uv_stream_t* stream, const char* bytes, std::size_t length) {
  PendingWrite* pending = static_cast<PendingWrite*>(std::malloc(sizeof(PendingWrite)));
  pending->bytes = static_cast<char*>(std::malloc(length));
  // uv_write does not copy the bytes, and the next read overwrites readBuffer, so the rest needs
  // memory of its own until onWritten.
  std::memcpy(pending->bytes, bytes, length);
  uv_buf_t rest = uv_buf_init(pending->bytes, static_cast<unsigned>(length));
  // Without this, a client that sends but does not read would make the queue grow. Each connection
  // so has at most one pending write, and onWritten resumes the reading.
  uv_read_stop(stream);
  uv_write(&pending->request, stream, &rest, 1, onWritten);
}

void onRead(uv_stream_t* stream, ssize_t length, const uv_buf_t* buffer) {
  // libuv reports 0 when there was nothing to read just now; end of stream and errors are
  // negative.
  if (length == 0) return;
  if (length < 0) {
    closeConnection(stream);
    return;
  }
  std::size_t chunkLength = static_cast<std::size_t>(length);
  peer::upperCase(buffer->base, chunkLength);
  uv_buf_t reply = uv_buf_init(buffer->base, static_cast<unsigned>(chunkLength));
  int sent = uv_try_write(stream, &reply, 1);
  // Nothing taken yet is no failure: the whole chunk then goes to queueRest.
  if (sent == UV_EAGAIN) sent = 0;
  if (sent < 0) {
    // The chunk is copied out even though the reply failed, and before closeConnection, whose
    // message flushes the copies and so comes after them.
    copyChunk(buffer->base, chunkLength);
    closeConnection(stream);
    return;
  }
  std::size_t sentLength = static_cast<std::size_t>(sent);
  // If 40000 of 65536 bytes were taken, the last 25536 are queued.
  if (sentLength < chunkLength) queueRest(stream, buffer->base + sentLength, chunkLength - sentLength);
  copyChunk(buffer->base, chunkLength);
}

void onConnection(uv_stream_t* listener, int status) {
  if (status < 0) {
    std::fprintf(stderr, "accept error: %s\n", uv_strerror(status));
    return;
  }
  uv_tcp_t* client = static_cast<uv_tcp_t*>(std::malloc(sizeof(uv_tcp_t)));
  uv_tcp_init(loop, client);
  if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(client)) != 0) {
    // The handle belongs to the loop since uv_tcp_init, so it has to go through uv_close and not
    // straight to free.
    uv_close(reinterpret_cast<uv_handle_t*>(client), onClosed);
    return;
  }
  sockaddr_storage peerAddress{};
  int peerLength = sizeof peerAddress;
  uv_tcp_getpeername(client, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength);
  char peerText[INET_ADDRSTRLEN] = {};
  const sockaddr_in* peerV4 = reinterpret_cast<const sockaddr_in*>(&peerAddress);
  uv_ip4_name(peerV4, peerText, sizeof peerText);
  char line[96];
  std::snprintf(line, sizeof line, "received from %s:%d\n", peerText, ntohs(peerV4->sin_port));
  announce(line);
  uv_read_start(reinterpret_cast<uv_stream_t*>(client), allocate, onRead);
}

// Runs once per loop iteration, right before the loop blocks for I/O.
void beforeWaiting(uv_prepare_t*) { flushCopies(); }

}  // namespace

int main(int argc, char* argv[]) {
  sockaddr_in address{};
  if (!peer::parseArguments(argc, argv, address)) return 1;
  loop = uv_default_loop();

  uv_tcp_t listener;
  uv_tcp_init(loop, &listener);
  int status = uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&address), 0);
  if (status == 0) status = uv_listen(reinterpret_cast<uv_stream_t*>(&listener), SOMAXCONN, onConnection);
  if (status != 0) {
    std::fprintf(stderr, "listen error: %s\n", uv_strerror(status));
    return 1;
  }
  // Like listener, this lives on main's stack, which lasts as long as uv_run uses it.
  uv_prepare_t flusher;
  uv_prepare_init(loop, &flusher);
  uv_prepare_start(&flusher, beforeWaiting);

  announce("waiting for client...\n");
  return uv_run(loop, UV_RUN_DEFAULT);
}
