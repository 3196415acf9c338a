#!/usr/bin/env python3
"""Fault: writes each echo in full, blocking, so a client that does not read
freezes every other."""
import sound_echo


def send_pending(conn, peer):
    conn.setblocking(True)
    conn.sendall(peer.out)
    peer.out.clear()
    conn.setblocking(False)


sound_echo.send_pending = send_pending
sound_echo.main()
