#!/usr/bin/env python3
"""never_answers.py ADDRESS PORT. Fault: accepts every connection and holds it
open, but never reads nor replies."""
import socket
import sys

listener = socket.create_server((sys.argv[1], int(sys.argv[2])), backlog=1024)
held = []
while True:
    connection, _ = listener.accept()
    held.append(connection)
