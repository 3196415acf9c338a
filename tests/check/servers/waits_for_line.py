#!/usr/bin/env python3
"""Fault: once a client has sent something, looks at it alone until a whole
line (or 1024 bytes) has come, so a slow sender holds up every other, and
bytes after the last end of line never come back."""
import socket
import time
import sound_echo


def read_chunk(conn):
    conn.setblocking(True)
    while True:
        waiting = conn.recv(65536, socket.MSG_PEEK)
        end = waiting.find(b"\n") + 1
        if end == 0 and len(waiting) >= 1024:
            end = len(waiting)
        if end > 0 or not waiting:
            break
        time.sleep(0.001)
    line = conn.recv(end) if end > 0 else b""
    conn.setblocking(False)
    return line


sound_echo.read_chunk = read_chunk
sound_echo.main()
