#!/usr/bin/env python3
"""Fault: asks for ready sockets without waiting, round and round, using a
whole CPU while nothing happens."""
import sound_echo

sound_echo.wait = lambda selector: selector.select(timeout=0)
sound_echo.main()
