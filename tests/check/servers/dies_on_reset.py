#!/usr/bin/env python3
"""Fault: lets the error of a reset connection end the whole server."""
import sound_echo


def on_error(selector, conn, error):
    raise error


sound_echo.on_error = on_error
sound_echo.main()
