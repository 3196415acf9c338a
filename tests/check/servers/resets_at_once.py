#!/usr/bin/env python3
"""resets_at_once.py ADDRESS PORT: accepts every connection and resets it at
once (SO_LINGER 0), before reading anything: a server that accepts, and
serves nobody."""
import socket
import struct
import sys

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen(128)
print("serving on", sys.argv[1], sys.argv[2], flush=True)
while True:
    conn, _ = listener.accept()
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
