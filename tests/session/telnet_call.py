#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through the board
menu's telnet items, as a caller would: X reaches a telnet server that
takes binary, V the same server with binary refused (a program behind it
numbers the lines it reads: each typed line comes once), Ctrl-] returns; Y
names a port nobody listens on; Z asks for a host, which is unknown.  Exit
status 0 when the scenario went as expected; the transcript goes to
standard output.  Uses the helpers of menu_call.py.  Arguments: the
program, its control file, "telnet", and the relay's file of what the
gateway sent through X."""
import sys
import time

import pexpect

import menu_call as m
from menu_call import fail

BOARD = "The board"
# The file of what the gateway sent through the relay of X.
BINARY_SENT = sys.argv[4] if len(sys.argv) > 4 else None


def wait_for_bytes(path, what, wait=m.WAIT):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                if what in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def lines_through(c, item, agreed=None):
    """Three lines typed to the remote program through the menu's `item`,
    then back with Ctrl-]; None when each Enter made one line there.  With
    `agreed` (a relay's file of what the gateway sent), the typing waits
    until the gateway has agreed to send in binary."""
    c.send(item)
    c.expect("Connected. 127.0.0.1")
    if agreed and not wait_for_bytes(agreed, b"\xff\xfb\x00"):
        return fail("the gateway never agreed to send in binary")
    # The remote program numbers each line it reads: one Enter, one line.
    for n, text in ((1, "hello gateway"), (2, "second line"), (3, "third")):
        c.send(text + "\r")
        got = c.expect(["line %d: \\[%s\\]" % (n, text), r"line \d+: \[[^\]]*\]"])
        if got != 0:
            return fail("through %s the remote program read %r for line %d %r"
                        % (item, c.after, n, text))
    c.send("\x1d")  # Ctrl-]
    c.expect("Connection to 127.0.0.1 is closed.")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(BOARD)
    return None


def main():
    c = m.start()
    m.logon(c, "Telnet Walker")
    m.key(c, "B", BOARD, "System information")
    # X: the server takes binary; V: the same server, binary refused.
    for item, agreed in (("X", BINARY_SENT), ("V", None)):
        failed = lines_through(c, item, agreed)
        if failed:
            return failed
    c.send("Y")
    c.expect("Could not connect.")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(BOARD)
    c.send("Z")
    c.expect("Hostname: ")
    c.send("no-such-host.invalid\r")
    c.expect("Unknown host name.")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(BOARD)
    m.key(c, "Q", m.MAIN, m.CHOICE)
    return m.log_off(c)


if __name__ == "__main__":
    try:
        sys.exit(main() or 0)
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        print("\n[scenario failed:", type(e).__name__, "]")
        sys.exit(1)
