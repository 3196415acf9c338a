#!/usr/bin/env python3
"""Fault: once a client has sent something, reads from it alone until a whole
line (or 1024 bytes) has come, so a slow sender holds up every other."""
import sound_echo


def read_chunk(conn):
    conn.setblocking(True)
    line = b""
    while not line.endswith(b"\n") and len(line) < 1024:
        byte = conn.recv(1)
        if not byte:
            break
        line += byte
    conn.setblocking(False)
    return line


sound_echo.read_chunk = read_chunk
sound_echo.main()
