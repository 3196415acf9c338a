#!/usr/bin/env python3
"""Correct but slow to take connections: Python's socketserver.ThreadingTCPServer
as its documentation shows it, with its listen backlog of 5."""
import socketserver
import sys


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while data := self.request.recv(65536):
            self.request.sendall(data.upper())


socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer.daemon_threads = True
with socketserver.ThreadingTCPServer((sys.argv[1], int(sys.argv[2])), Echo) as server:
    server.serve_forever()
