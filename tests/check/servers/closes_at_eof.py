#!/usr/bin/env python3
"""Fault: closes a connection as soon as its end of stream comes, dropping the
echo not yet sent."""
import sound_echo


def on_end_of_stream(peer):
    peer.out.clear()
    peer.ended = True


sound_echo.on_end_of_stream = on_end_of_stream
sound_echo.main()
