#!/usr/bin/env python3
"""Fault: keeps 64 KiB for every connection it has accepted, long after the
connection has ended."""
import os
import sound_echo

kept = []
on_accept_before = sound_echo.on_accept


def on_accept(conn):
    kept.append(os.urandom(64 * 1024))  # written to, so resident
    on_accept_before(conn)


sound_echo.on_accept = on_accept
sound_echo.main()
