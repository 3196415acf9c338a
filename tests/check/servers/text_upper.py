#!/usr/bin/env python3
"""Fault: upper-cases the bytes as Latin-1 text, so bytes above 0x7f change too."""
import sound_echo

sound_echo.upper = lambda data: data.decode("latin-1").upper().encode("latin-1", "replace")
sound_echo.main()
