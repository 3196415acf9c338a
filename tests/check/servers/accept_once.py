#!/usr/bin/env python3
"""Fault: waits edge-triggered but accepts one connection per wake-up, so of
connects that arrive together all but the first wait for another to come.
It takes a second to get going, as a server that loads its data first does,
so the first connects that come meanwhile leave it one behind from the start."""
import select
import time
import sound_echo


def accept_all(selector, listener):
    try:
        conn, _ = listener.accept()
    except OSError:
        return
    conn.setblocking(False)
    selector.register(conn, sound_echo.selectors.EVENT_READ, sound_echo.Peer())


class EdgeTriggered(sound_echo.selectors.EpollSelector):
    def register(self, fileobj, events, data=None):
        key = super().register(fileobj, events, data)
        if data is None:  # the listener
            time.sleep(1)
            self._selector.modify(key.fd, select.EPOLLIN | select.EPOLLET)
        return key


sound_echo.accept_all = accept_all
sound_echo.selectors.DefaultSelector = EdgeTriggered
sound_echo.main()
