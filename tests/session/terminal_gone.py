#!/usr/bin/env python3
"""A node waiting for a call draws its window on a terminal that is not its
controlling one (so no hang-up signal comes when it goes), then the terminal
is closed: the node must notice and end, not spin on the dead terminal.
Exit status 0 when it ended in time."""
import os
import pty
import select
import subprocess
import sys
import time

from freeport import free_port

BIN, CTL = sys.argv[1:3]
ROOT = os.path.dirname(CTL)
WAIT = 30


def main():
    master, slave = pty.openpty()
    os.set_blocking(master, False)
    env = dict(os.environ, HOME=ROOT, XDG_CONFIG_HOME=ROOT, TERM="screen",
               VELTRIN_PORT1="tcp:%d" % free_port(), LINES="34", COLUMNS="100")
    # A session of its own with the terminal only inherited: not controlling.
    node = subprocess.Popen([BIN, "-N1", "-K" + CTL], cwd=ROOT, env=env, stdin=slave,
                            stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + WAIT
    while b"Today's callers" not in seen and time.monotonic() < deadline:
        if select.select([master], [], [], 0.2)[0]:
            try:
                seen += os.read(master, 65536)
            except OSError:
                break
    if b"Today's callers" not in seen:
        node.kill()
        print("FAILED: the wait page never drawn")
        return 1
    os.close(master)
    try:
        node.wait(WAIT)
    except subprocess.TimeoutExpired:
        node.kill()
        print("FAILED: the node still ran %d s after its terminal closed" % WAIT)
        return 1
    print("==== the node ended with status %d" % node.returncode)
    return 0


sys.exit(main())
