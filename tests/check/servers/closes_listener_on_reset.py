#!/usr/bin/env python3
"""Fault: a reset makes the server close its listener and every connection;
its process goes on running, serving nobody."""
import time

import sound_echo


def on_error(selector, conn, error):
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    while True:
        time.sleep(60)


sound_echo.on_error = on_error
sound_echo.main()
