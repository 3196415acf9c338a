#!/usr/bin/env python3
"""Fault: a reset makes the whole server close its listener, then linger
3 s before it exits with status 1 (its port refuses connections while its
process still runs)."""
import sys
import time

import sound_echo


def on_error(selector, conn, error):
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    time.sleep(3)
    sys.exit(1)


sound_echo.on_error = on_error
sound_echo.main()
