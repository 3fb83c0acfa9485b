#!/usr/bin/env python3
"""The command-line window of "?" on a terminal, then the sysop's window
of a node waiting on the TCP virtual modem, in tmux: the wait page with today's callers and the totals, Break and Init, then a
stock telnet caller (in a second tmux session) who logs on, and the sysop
at the node's window using only keys: Info, Edit (the location), Security
(20), the tag list (add, delete), Help, the command line, About, the Log
page, F3 to F6 and F10, and at last Lockout.  Each screen is read back with
capture-pane.  Exit status 0 when every screen read right."""
import os
import re
import socket
import subprocess
import sys
import time

BIN, CTL, USER, PASSWORD, FIXTURE_CALLER = sys.argv[1:6]
ROOT = os.path.dirname(CTL)
SOCKET = "veltrin-sysop-%d" % os.getpid()
WAIT = 30


class Failed(Exception):
    pass


def tmux(*args):
    return subprocess.run(["tmux", "-L", SOCKET, "-f", "/dev/null"] + list(args), check=True,
                          capture_output=True, text=True).stdout


def screen(who):
    return tmux("capture-pane", "-p", "-t", who)


def wait_for(who, pattern, what=None):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        s = screen(who)
        if re.search(pattern, s, re.M):
            return s
        time.sleep(0.1)
    print(screen(who))
    raise Failed("never on the %s screen: %s" % (who, what or pattern))


def wait_gone(who, pattern):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        s = screen(who)
        if not re.search(pattern, s, re.M):
            return s
        time.sleep(0.1)
    print(screen(who))
    raise Failed("still on the %s screen: %s" % (who, pattern))


def keys(who, *k):
    tmux("send-keys", "-t", who, *k)


def show(title, s):
    print("==== %s\n%s" % (title, s.rstrip()))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    # "?" on a terminal: the command-line window, closed by its OK.
    tmux("new-session", "-d", "-x", "90", "-y", "30", "-s", "help",
         "env TERM=screen %s ?; echo HELP-ENDED; sleep 60" % BIN)
    s = wait_for("help", r"Command line")
    show("? on a terminal", s)
    if "-K<filename>" not in s or "Execute in local mode" not in s:
        raise Failed("the options in the command-line window")
    keys("help", "Enter")
    wait_for("help", r"HELP-ENDED")

    port = free_port()
    # The keys tmux sends are those of its own terminal type.
    env = "HOME=%s XDG_CONFIG_HOME=%s TERM=screen VELTRIN_PORT1=tcp:%d" % (ROOT, ROOT, port)
    # Room for the bars beside the caller's 25 rows.
    tmux("new-session", "-d", "-x", "100", "-y", "34", "-s", "node",
         "cd %s && env %s %s -N1 -K%s; echo NODE-ENDED; sleep 60" % (ROOT, env, BIN, CTL))

    s = wait_for("node", r"Today's callers")
    show("wait page", s)
    if FIXTURE_CALLER not in s:
        raise Failed("today's caller from lastcall.vel is not listed")
    for label, value in [("Calls:", "42"), ("Messages:", "17"), ("Uploads:", "5"),
                         ("Downloads:", "9"), ("Users:", "1")]:
        if not re.search(re.escape(label) + r" +" + value + r"\b", s):
            print(s)
            raise Failed("total %s %s" % (label, value))
    if not re.search(r"Init.*Answer.*Break.*Local.*Exit", s):
        raise Failed("the wait buttons")
    keys("node", "M-b")  # Break: nothing rings, waiting goes on
    wait_for("node", r"Waiting|waiting")
    keys("node", "M-i")  # Init again
    s = wait_for("node", r"OK")
    show("after Init", s)

    tmux("new-session", "-d", "-x", "80", "-y", "25", "-s", "caller",
         "exec telnet 127.0.0.1 %d" % port)
    wait_for("caller", r"Enter your full name:")
    s = wait_for("node", r"\[Alt-1 Main Screen\]")
    show("the call on the Main Screen", s)
    if "Today's callers" in s:
        raise Failed("the wait page stayed")
    keys("caller", "-l", USER)
    keys("caller", "Enter")
    wait_for("caller", r"Password:")
    keys("caller", "-l", PASSWORD)
    keys("caller", "Enter")
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        s = screen("caller")
        if "main menu" in s:
            break
        if re.search(r"\? *$|\(y/N\)|\[y/N\]|Yes +No", s.rstrip()):
            keys("caller", "-l", "n")
        elif "Press Enter" in s:
            keys("caller", "Enter")
        time.sleep(0.5)
    wait_for("caller", r"main menu")

    keys("node", "F2")
    s = wait_for("node", r"User information")
    show("information", s)
    if not re.search(r"\*{8}", s) or USER not in s:
        raise Failed("the information window")
    keys("node", "Enter")
    wait_gone("node", r"User information")

    keys("node", "M-e")
    s = wait_for("node", r"Edit user parameters: " + re.escape(USER))
    show("user editor", s)
    if PASSWORD in s:
        raise Failed("the password shown")
    keys("node", *(["DC"] * 60))
    keys("node", "-l", "Moscow")
    s = wait_for("node", r"Moscow")
    keys("node", "Enter")  # Save
    wait_gone("node", r"Edit user parameters")

    keys("node", "M-s")
    s = wait_for("node", r"Security")
    keys("node", *(["DC"] * 6))
    keys("node", "-l", "20")
    s = wait_for("node", r"\b20\b")
    show("security", s)
    keys("node", "Enter")
    wait_gone("node", r"Security level")

    keys("node", "M-t")
    s = wait_for("node", r"Tagged files")
    show("tag list", s)
    keys("node", "M-a")
    wait_for("node", r"Add file")
    keys("node", "M-n")
    keys("node", "-l", "veltrin.ctl")
    keys("node", "Enter")
    s = wait_for("node", r"veltrin\.ctl")
    show("tag list with a file", s)
    if not re.search(r"[Ff]iles: 1\b", s):
        raise Failed("one tagged file")
    keys("node", "M-d")
    s = wait_gone("node", r"veltrin\.ctl")
    if not re.search(r"[Ff]iles: 0\b", s):
        print(s)
        raise Failed("no tagged file after Del")
    keys("node", "Escape")
    wait_gone("node", r"Tagged files")

    keys("node", "F1")
    s = wait_for("node", r"Veltrin sysop keys")
    show("help", s)
    keys("node", "Enter")
    wait_gone("node", r"Veltrin sysop keys")

    keys("node", "F9")
    wait_for("node", r"Command line")
    keys("node", "End", "Up", "Enter")
    s = wait_for("node", r"-K<filename>")
    show("command line", s)
    keys("node", "Enter")
    wait_gone("node", r"-K<filename>")

    keys("node", "F9")
    wait_for("node", r"About")
    keys("node", "End", "Enter")
    s = wait_for("node", r"Veltrin\+/W32")
    show("about", s)
    keys("node", "Enter")
    wait_gone("node", r"║.*Veltrin\+/W32")

    keys("node", "M-2")
    s = wait_for("node", r"\[Alt-2 Log\]")
    show("log page", s)
    if "logging on" not in s and "~ " not in s:
        raise Failed("the log page shows the call")
    keys("node", "M-1")
    wait_for("node", r"\[Alt-1 Main Screen\]")

    for k in ["F3", "F4", "F5", "F6"]:
        keys("node", k)
    keys("node", "F10")  # the status bar off
    s = wait_for("node", r"Main Screen")
    keys("node", "F10")

    keys("node", "M-l")
    s = wait_for("node", r"Lockout user\?")
    show("lockout", s)
    keys("node", "-l", "y")
    wait_for("node", r"NODE-ENDED")
    print("==== done")


try:
    main()
except Failed as e:
    print("FAILED: %s" % e)
    sys.exit(1)
finally:
    try:
        for who in ("node", "caller"):
            try:
                show("last %s screen" % who, screen(who))
            except subprocess.CalledProcessError:
                pass
        tmux("kill-server")
    except subprocess.CalledProcessError:
        pass
