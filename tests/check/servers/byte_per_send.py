#!/usr/bin/env python3
"""Correct but slow: a thread per client that sends each echo a byte per
send(). Nagle's algorithm then holds each byte until the one before is
acknowledged; byte_per_send_nodelay.py does the same with TCP_NODELAY."""
import socket
import sys
import threading


def serve(conn):
    with conn:
        while data := conn.recv(65536):
            for byte in data.upper():
                conn.sendall(bytes([byte]))


def main(nodelay=False):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((sys.argv[1], int(sys.argv[2])))
    listener.listen(128)
    while True:
        conn, _ = listener.accept()
        if nodelay:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
