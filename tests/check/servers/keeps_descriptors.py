#!/usr/bin/env python3
"""Fault: ends a finished connection's stream but never closes its descriptor.
It raises its descriptor limit as far as it may, so that it lasts a whole run."""
import resource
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


_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
sound_echo.forget = forget
sound_echo.main()
