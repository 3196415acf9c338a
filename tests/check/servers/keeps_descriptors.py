#!/usr/bin/env python3
"""Fault: ends a finished connection's stream but never closes its descriptor."""
import socket
import sound_echo

kept = []


def forget(selector, conn):
    selector.unregister(conn)
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    kept.append(conn)


sound_echo.forget = forget
sound_echo.main()
