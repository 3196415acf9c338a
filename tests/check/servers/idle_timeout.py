#!/usr/bin/env python3
"""Fault: closes a connection that has been quiet for 3 s."""
import time
import sound_echo

QUIET = 3.0
last_heard = {}
selector_of = {}
serve_before = sound_echo.serve
wait_before = sound_echo.wait


def serve(selector, conn, peer, events):
    last_heard[conn] = time.monotonic()
    serve_before(selector, conn, peer, events)


def wait(selector):
    selector_of[0] = selector
    now = time.monotonic()
    for key in list(selector.get_map().values()):
        if key.data is None:
            continue
        heard = last_heard.setdefault(key.fileobj, now)
        if now - heard > QUIET:
            del last_heard[key.fileobj]
            sound_echo.forget(selector, key.fileobj)
    return selector.select(0.5)


sound_echo.serve = serve
sound_echo.wait = wait
sound_echo.main()
