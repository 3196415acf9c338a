#!/usr/bin/env python3
"""Fault: serves one client at a time, to its end, before accepting the next."""
import socket
import sys

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen(4096)
while True:
    conn, _ = listener.accept()
    try:
        while data := conn.recv(65536):
            conn.sendall(data.upper())
    except OSError:
        pass
    conn.close()
