#!/usr/bin/env python3
"""A caller pages the sysop of a real veltrin waiting on the TCP virtual
modem, in tmux, with a stock telnet caller in a second tmux session: the
page window on the node's screen shows the topic, its Answer starts the
split-screen chat, both sides type (the sysop's "hello world!" wraps in a
window of ten columns), the sysop's Esc ends it, and the caller hangs up.
Every screen is polled until it reads right or the time runs out.  Prints
CALL_SECS and CHAT_SECS for the test to weigh the time booked; exit
status 0 when every screen read right."""
import os
import re
import subprocess
import sys
import time

from freeport import free_port
from tmux_screen import (Failed, caller_logs_on, keys, run, screen, setup, show, tmux, wait_for,
                         wait_until)

BIN, CTL, USER, PASSWORD = sys.argv[1:5]
ROOT = os.path.dirname(CTL)
WAIT = 60
CHAT_HELD = 12  # seconds the chat stays open for the clock to show its freeze
setup("chat", WAIT)


def rows(who):
    return screen(who).split("\n")


def row(s, n):
    """Row n (from 1) of a captured screen."""
    lines = s.split("\n")
    return lines[n - 1] if n - 1 < len(lines) else ""


def main():
    port = free_port()
    env = "HOME=%s XDG_CONFIG_HOME=%s TERM=screen VELTRIN_PORT1=tcp:%d" % (ROOT, ROOT, port)
    tmux("new-session", "-d", "-x", "100", "-y", "34", "-s", "node",
         "cd %s && env %s %s -N1 -K%s; echo NODE-ENDED; sleep 60" % (ROOT, env, BIN, CTL))
    wait_for("node", r"Today's callers")

    call_start = time.monotonic()
    caller_logs_on(port, USER, PASSWORD)

    # The board's lightbar, then its Page item.
    keys("caller", "-l", "B")
    wait_for("caller", r"Page the sysop")
    keys("caller", "-l", "P")
    s = wait_for("caller", r"What would you like to chat about\?")
    show("the topic asked", s)
    keys("caller", "-l", "my modem")
    keys("caller", "Enter")
    wait_for("caller", r"Paging the sysop, please wait")
    s = wait_for("node", r"Paging the sysop[\s\S]*my modem[\s\S]*Answer")
    show("the page window", s)

    keys("node", "M-n")  # A&nswer
    s = wait_for("caller", r"--- Sysop[\s\S]*--- You", "the chat's frame")
    chat_start = time.monotonic()
    show("the chat's frame", s)
    wait_until("node", lambda s: "Paging the sysop" not in s, "the page window gone")

    keys("node", "-l", "hello world!")
    s = wait_until("caller", lambda s: row(s, 2).strip() == "hello"
                   and row(s, 3).strip() == "world!",
                   "hello on row 2, world! wrapped to row 3 of the sysop's window")
    show("the sysop typed", s)
    keys("node", "Enter")
    # The caller's keys go to the caller's window from row 13.
    keys("caller", "-l", "hi sysop")
    s = wait_until("caller", lambda s: row(s, 13).strip() == "hi sysop",
                   "the caller's line in the caller's window")
    keys("caller", "Enter")
    s = wait_until("node", lambda s: "hi sysop" in s and "world!" in s,
                   "both sides' lines on the sysop's console")
    show("the sysop's console in the chat", s)

    # The chat stays open a while: the caller's clock stands still meanwhile.
    while time.monotonic() - chat_start < CHAT_HELD:
        time.sleep(0.2)
    chat_end = time.monotonic()
    keys("node", "Escape")
    # The end of the chat, then the board again.
    s = wait_until("caller", lambda s: "--- You" not in s and "Page the sysop" in s,
                   "the board again after the chat")
    show("after the sysop's Esc", s)

    tmux("kill-session", "-t", "caller")  # the caller hangs up
    wait_for("node", r"NODE-ENDED")
    print("CALL_SECS=%d" % int(time.monotonic() - call_start + 1))
    print("CHAT_SECS=%d" % int(chat_end - chat_start))
    print("==== done")


run(main)
