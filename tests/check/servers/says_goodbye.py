#!/usr/bin/env python3
"""Fault: answers a client's end of stream with a farewell line of its own
after the echo, so more comes back than was sent."""
import sound_echo

FAREWELL = b"bye\n"


def on_end_of_stream(peer):
    peer.out += FAREWELL
    peer.ended = True


sound_echo.on_end_of_stream = on_end_of_stream
sound_echo.main()
