#!/usr/bin/env python3
"""Fault: keeps reading from a client that does not read, and drops what does
not fit in its 16 KiB of echo owed, so the tail of a long echo is lost. Its
sockets have small send buffers and it owes little, so that the first byte
lost comes early in the echo, and a reader slowed by a busy machine still
reaches it before the case's deadline."""
import socket

import sound_echo

selectors = sound_echo.selectors
ROOM = 16 * 1024


def serve(selector, conn, peer, events):
    try:
        if events & selectors.EVENT_READ:
            data = conn.recv(65536)
            if data:
                room = max(ROOM - len(peer.out), 0)
                peer.out += data.upper()[:room]
            else:
                peer.ended = True
        if peer.out:
            sound_echo.send_pending(conn, peer)
    except (BlockingIOError, InterruptedError):
        pass
    except OSError as error:
        return sound_echo.on_error(selector, conn, error)
    if peer.ended and not peer.out:
        return sound_echo.forget(selector, conn)
    wanted = selectors.EVENT_WRITE if peer.out else 0
    if not peer.ended:
        wanted |= selectors.EVENT_READ
    selector.modify(conn, wanted, peer)


sound_echo.on_accept = lambda conn: conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16 * 1024)
sound_echo.serve = serve
sound_echo.main()
