#!/usr/bin/env python3
"""Fault: takes a send as whole, so the tail of a long echo is lost when the
kernel takes only part of it."""
import socket

import sound_echo

# A send buffer that cannot grow: with a client that reads slowly the fault
# shows at once, not only when the kernel's own buffer happens to fill.
SMALL_SEND_BUFFER = 16 * 1024


def on_accept(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SMALL_SEND_BUFFER)



def send_pending(conn, peer):
    try:
        conn.send(peer.out)
    finally:
        peer.out.clear()


sound_echo.send_pending = send_pending
sound_echo.on_accept = on_accept
sound_echo.main()
