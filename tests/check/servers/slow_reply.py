#!/usr/bin/env python3
"""Correct but slow: sleeps 50 ms before each reply it sends."""
import time
import sound_echo

send_now = sound_echo.send_pending


def send_pending(conn, peer):
    time.sleep(0.05)
    send_now(conn, peer)


sound_echo.send_pending = send_pending
sound_echo.main()
