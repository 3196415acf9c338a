#!/usr/bin/env python3
"""Fault: closes a connection as soon as its end of stream comes, dropping the
echo not yet sent."""
import socket

import sound_echo

# A send buffer that cannot grow: with a client that reads slowly the fault
# shows at once, not only when the kernel's own buffer happens to fill.
SMALL_SEND_BUFFER = 16 * 1024


def on_accept(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SMALL_SEND_BUFFER)


def on_end_of_stream(peer):
    peer.out.clear()
    peer.ended = True


sound_echo.on_end_of_stream = on_end_of_stream
sound_echo.on_accept = on_accept
sound_echo.main()
