#!/usr/bin/env python3
"""Fault: waits with select(), which cannot watch a descriptor past 1023: the
server ends once a connection gets one."""
import selectors
import sound_echo

sound_echo.selectors.DefaultSelector = selectors.SelectSelector
sound_echo.main()
