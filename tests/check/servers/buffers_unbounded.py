#!/usr/bin/env python3
"""Fault: keeps reading a client that does not read, so its echo waits in
memory without limit."""
import sound_echo

sound_echo.HIGH_WATER = float("inf")
sound_echo.main()
