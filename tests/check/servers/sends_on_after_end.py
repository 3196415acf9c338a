#!/usr/bin/env python3
"""Fault: at a client's end of stream it sends a whole buffer again and again
instead of closing, until the client goes (a loop that sends `sizeof buffer`
and never looks at what recv returned)."""
import sound_echo

BUFFER = b"bye\n" * 4096


def on_end_of_stream(peer):
    peer.repeating = True
    peer.out += BUFFER


def send_pending(conn, peer):
    del peer.out[:conn.send(peer.out)]
    if getattr(peer, "repeating", False) and not peer.out:
        peer.out += BUFFER


sound_echo.on_end_of_stream = on_end_of_stream
sound_echo.send_pending = send_pending
sound_echo.main()
