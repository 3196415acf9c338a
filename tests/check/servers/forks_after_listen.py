#!/usr/bin/env python3
"""A sound server that forks once it listens: the child leaves for a session
of its own (setsid) and serves on the same listener beside its parent, each
with a selector of its own."""
import os
import selectors
import socket
import sys

import sound_echo

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen(128)
listener.setblocking(False)
if os.fork() == 0:
    os.setsid()
selector = selectors.DefaultSelector()
selector.register(listener, selectors.EVENT_READ, None)
while True:
    for key, events in selector.select():
        if key.data is None:
            sound_echo.accept_all(selector, listener)
        else:
            sound_echo.serve(selector, key.fileobj, key.data, events)
