#!/usr/bin/env python3
"""A sound server that moves into the process group of the one that started
it, so that a signal to the group it was started in reaches nobody."""
import os

import sound_echo

os.setpgid(0, os.getpgid(os.getppid()))
sound_echo.main()
