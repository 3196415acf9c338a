'use strict';
// Benchmark peer: the upper-case echo on Node's net module, no packages. A
// socket whose peer does not take its replies is paused until it drains.
// Copies are gathered and written once per turn of the event loop
// (setImmediate runs right after the loop has handled its I/O).
//
//   node node_echo.js [--workers N] ADDRESS PORT
//
// One process; with --workers N above 1, Node's cluster: a primary that forks
// N worker processes, each this same server, and hands them the connections
// in turn (cluster's round-robin, its default on Linux). The primary says
// "waiting for client..." once every worker listens, and ends them all on
// SIGTERM or SIGINT.
const cluster = require('cluster');
const os = require('os');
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

function listen(host, port, whenListening) {
  const server = net.createServer(serve);
  server.on('error', (error) => {
    process.stderr.write(`listen error: ${error.message}\n`);
    process.exit(1);
  });
  // The same backlog as the other servers, which all ask for SOMAXCONN.
  server.listen({ host, port, backlog: 4096 }, whenListening);
}

function startWorkers(count) {
  let listening = 0;
  const workers = [];
  for (let i = 0; i < count; i++) {
    const worker = cluster.fork();
    worker.on('listening', () => {
      listening += 1;
      if (listening === count) announce('waiting for client...\n');
    });
    worker.on('exit', (code, signal) => {
      if (ending) return;
      process.stderr.write(`a worker ended (${signal || code}): the server ends\n`);
      endAll(1);
    });
    workers.push(worker);
  }
  let ending = false;
  function endAll(status) {
    ending = true;
    for (const worker of workers) worker.process.kill('SIGTERM');
    process.exit(status);
  }
  process.on('SIGTERM', () => endAll(0));
  process.on('SIGINT', () => endAll(0));
}

function parseArguments(args) {
  let workers = 1;
  if (args.length === 4 && args[0] === '--workers') {
    workers = Number(args[1]);
    const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
    if (!Number.isInteger(workers) || workers < 1 || workers > cores) {
      process.stderr.write(`--workers wants 1 to ${cores}\n`);
      process.exit(1);
    }
    args = args.slice(2);
  }
  const [host, portText] = args;
  const port = Number(portText);
  if (args.length !== 2 || !Number.isInteger(port) || port < 1 || port > 65535) {
    process.stderr.write('usage: node node_echo.js [--workers N] ADDRESS PORT\n');
    process.exit(1);
  }
  return { workers, host, port };
}

function main() {
  if (cluster.isWorker) {
    const { host, port } = parseArguments(process.argv.slice(2));
    listen(host, port);
    return;
  }
  const { workers, host, port } = parseArguments(process.argv.slice(2));
  if (workers === 1) {
    listen(host, port, () => announce('waiting for client...\n'));
    return;
  }
  startWorkers(workers);
}

main();
