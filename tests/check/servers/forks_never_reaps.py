#!/usr/bin/env python3
"""Fault: forks a child per client and never waits for it, so that every
ended child stays a zombie."""
import os
import socket
import sys

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen(4096)
while True:
    conn, _ = listener.accept()
    if os.fork() == 0:
        listener.close()
        try:
            while data := conn.recv(65536):
                conn.sendall(data.upper())
        except OSError:
            pass
        os._exit(0)
    conn.close()
