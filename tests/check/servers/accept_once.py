#!/usr/bin/env python3
"""Fault: waits edge-triggered but accepts one connection per wake-up, so of
connects that arrive together all but the first wait for another to come."""
import select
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
            self._selector.modify(key.fd, select.EPOLLIN | select.EPOLLET)
        return key


sound_echo.accept_all = accept_all
sound_echo.selectors.DefaultSelector = EdgeTriggered
sound_echo.main()
