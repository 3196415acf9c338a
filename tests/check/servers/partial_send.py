#!/usr/bin/env python3
"""Fault: takes a send as whole, so the tail of a long echo is lost when the
kernel takes only part of it."""
import sound_echo


def send_pending(conn, peer):
    try:
        conn.send(peer.out)
    finally:
        peer.out.clear()


sound_echo.send_pending = send_pending
sound_echo.main()
