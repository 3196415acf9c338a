#!/usr/bin/env python3
"""tells_its_user.py ADDRESS PORT: the sound server, which first writes its
user id, group id and groups to standard error: "uid 65534 gid 65534 groups 65534"."""
import os
import sys

import sound_echo

groups = ",".join(str(group) for group in sorted(os.getgroups()))
sys.stderr.write("uid %d gid %d groups %s\n" % (os.getuid(), os.getgid(), groups))
sys.stderr.flush()
sound_echo.main()
