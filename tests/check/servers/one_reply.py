#!/usr/bin/env python3
"""Fault: answers one message per connection, then ends it, as if each
connection were one request."""
import sound_echo

answered = set()


def read_chunk(conn):
    if conn.fileno() in answered:
        return b""
    answered.add(conn.fileno())
    return conn.recv(65536)


def forget(selector, conn):
    answered.discard(conn.fileno())
    selector.unregister(conn)
    conn.close()


sound_echo.read_chunk = read_chunk
sound_echo.forget = forget
sound_echo.main()
