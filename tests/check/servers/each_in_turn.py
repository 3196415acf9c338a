#!/usr/bin/env python3
"""Fault: gives each connection in turn a short wait of its own, so that every
idle connection held open slows the busy ones down."""
import select
import socket
import sys

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen(4096)
clients = []
while True:
    if select.select([listener], [], [], 0)[0]:
        clients.append(listener.accept()[0])
    for sock in list(clients):
        if not select.select([sock], [], [], 0.001)[0]:
            continue
        try:
            data = sock.recv(65536)
            if data:
                sock.sendall(data.upper())
                continue
        except OSError:
            pass
        clients.remove(sock)
        sock.close()
