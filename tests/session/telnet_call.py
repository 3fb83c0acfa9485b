#!/usr/bin/env python3
"""Drives a real veltrin process over a pseudo-terminal through the board
menu's telnet items, as a caller would: X reaches a telnet server (a program
behind it numbers the lines it reads: each typed line comes once), Ctrl-] returns; Y names a port nobody listens on; Z asks
for a host, which is unknown.  Exit status 0 when the scenario went as
expected; the transcript goes to standard output.  Uses the helpers of
menu_call.py."""
import sys

import pexpect

import menu_call as m
from menu_call import fail

BOARD = "The board"


def main():
    c = m.start()
    m.logon(c, "Telnet Walker")
    m.key(c, "B", BOARD, "System information")
    c.send("X")
    c.expect("Connected. 127.0.0.1")
    # The remote program numbers each line it reads: one Enter, one line.
    for n, text in ((1, "hello gateway"), (2, "second line"), (3, "third")):
        c.send(text + "\r")
        got = c.expect(["line %d: \\[%s\\]" % (n, text), r"line \d+: \[[^\]]*\]"])
        if got != 0:
            return fail("the remote program read %r for line %d %r" % (c.after, n, text))
    c.send("\x1d")  # Ctrl-]
    c.expect("Connection to 127.0.0.1 is closed.")
    c.expect("Press Enter")
    c.send("\r")
    c.expect(BOARD)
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
