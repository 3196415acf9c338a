#!/usr/bin/env python3
"""A sound server that forks once it listens: the child leaves for a session
of its own (setsid) and serves on the same listener beside its parent."""
import os

import sound_echo

first_wait = sound_echo.wait


def wait(selector):
    if sound_echo.wait is wait:
        sound_echo.wait = first_wait
        if os.fork() == 0:
            os.setsid()
    return first_wait(selector)


sound_echo.wait = wait
sound_echo.main()
