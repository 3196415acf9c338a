#!/usr/bin/env python3
"""Correct but slow: a thread per client that reads a byte per recv() and
sends it back at once."""
import socket
import sys
import threading


def serve(conn):
    with conn:
        while byte := conn.recv(1):
            conn.sendall(byte.upper())


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen(128)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
