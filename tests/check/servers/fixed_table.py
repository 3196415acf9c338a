#!/usr/bin/env python3
"""Fault: a fixed table of 4096 client slots, each used once and never given
back, so that every connection after the 4096th is closed at once."""
import selectors
import sound_echo

SLOTS = 4096
used = 0


def accept_all(selector, listener):
    global used
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        used += 1
        if used > SLOTS:
            conn.close()  # no free slot: the table is full for good
            continue
        conn.setblocking(False)
        selector.register(conn, selectors.EVENT_READ, sound_echo.Peer())


sound_echo.accept_all = accept_all
sound_echo.main()
