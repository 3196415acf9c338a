'use strict';
// Benchmark peer: the upper-case echo on Node's net module, one process, no
// packages. A socket whose peer does not take its replies is paused until it
// drains. Copies are gathered and written once per turn of the event loop
// (setImmediate runs right after the loop has handled its I/O).
const net = require('net');

const NEWLINE = Buffer.from('\n');
const LOWER_A = 0x61;
const LOWER_Z = 0x7a;
const CASE_OFFSET = 0x20;

let pendingCopies = [];
let flushScheduled = false;

function flushCopies() {
  flushScheduled = false;
  if (pendingCopies.length === 0) return;
  const bytes = Buffer.concat(pendingCopies);
  pendingCopies = [];
  process.stdout.write(bytes);
}

function copyChunk(chunk) {
  pendingCopies.push(chunk, NEWLINE);
  if (!flushScheduled) {
    flushScheduled = true;
    setImmediate(flushCopies);
  }
}

function announce(line) {
  flushCopies();
  process.stdout.write(line);
}

function upperCase(chunk) {
  for (let i = 0; i < chunk.length; i++) {
    const byte = chunk[i];
    if (byte >= LOWER_A && byte <= LOWER_Z) chunk[i] = byte - CASE_OFFSET;
  }
}

function serve(socket) {
  announce(`received from ${socket.remoteAddress}:${socket.remotePort}\n`);
  const fd = socket._handle ? socket._handle.fd : -1;
  socket.on('data', (chunk) => {
    upperCase(chunk);
    if (!socket.write(chunk)) socket.pause();
    copyChunk(chunk);
  });
  socket.on('drain', () => socket.resume());
  socket.on('error', () => socket.destroy());
  socket.on('close', () => announce(`client[sockfd:${fd}] closed connected\n`));
}

function main() {
  const [host, portText] = process.argv.slice(2);
  const port = Number(portText);
  if (process.argv.length !== 4 || !Number.isInteger(port) || port < 1 || port > 65535) {
    process.stderr.write('usage: node node_echo.js ADDRESS PORT\n');
    process.exit(1);
  }
  const server = net.createServer(serve);
  server.on('error', (error) => {
    process.stderr.write(`listen error: ${error.message}\n`);
    process.exit(1);
  });
  // The same backlog as the other servers, which all ask for SOMAXCONN.
  server.listen({ host, port, backlog: 4096 }, () => announce('waiting for client...\n'));
}

main();
