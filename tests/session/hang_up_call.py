#!/usr/bin/env python3
"""A caller reaches a real veltrin over its TCP virtual modem, registers,
and hangs up at the main menu (the scenario "menu").  The node must end by
itself.  Exit status 0 when it did; the transcript goes to standard output.
Uses the helpers of menu_call.py."""
import os
import socket
import subprocess
import sys
import time

import pexpect
from pexpect import fdpexpect

import menu_call as m
from freeport import free_port



def main():
    root = os.path.dirname(m.CTL)
    port = free_port()
    env = dict(os.environ, VELTRIN_PORT1="tcp:%d" % port, VELTRIN_UI="none", HOME=root,
               XDG_CONFIG_HOME=root)
    node = subprocess.Popen([m.BIN, "-N1", "-K" + m.CTL], cwd=root, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + m.WAIT
    while True:
        try:
            caller = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            if time.monotonic() > deadline:
                return m.fail("the node never listened")
            time.sleep(0.1)
    c = fdpexpect.fdspawn(caller.fileno(), timeout=m.WAIT, encoding="latin-1")
    c.logfile_read = m.SEEN
    m.logon(c, "Hang Walker")
    caller.shutdown(socket.SHUT_RDWR)
    caller.close()
    try:
        status = node.wait(m.WAIT)
    except subprocess.TimeoutExpired:
        node.kill()
        return m.fail("the node ran on after the caller hung up")
    print("\n[node ended with %d]" % status)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
